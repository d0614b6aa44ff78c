# Loopback servers for the engine's tests: prints the port it listens on, then serves until
# it is ended.
#   servers.py ftp <root folder> [nosize] [notime] [cut=<bytes>] [then:<flag>...]
#     nosize, notime: SIZE or MDTM is refused; cut: a file is sent only up to that byte, and
#     its transfer then ends as if whole; flags after "then:" replace the others once a first
#     file was sent; hold=<n>: the n-th RETR gets no answer, and a file "held" is made in the
#     root folder
#   servers.py https <root folder> <certificate file> <key file>
import functools
import http.server
import logging
import ssl
import sys

mode = sys.argv[1]
root = sys.argv[2]
if mode == "ftp":
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    logging.basicConfig(level=logging.ERROR)
    from pyftpdlib.filesystems import AbstractedFS

    first = [f for f in sys.argv[3:] if not f.startswith("then:")]
    then = [f[5:] for f in sys.argv[3:] if f.startswith("then:")]
    sent = [0]  # files sent so far
    hold = next((int(f[5:]) for f in sys.argv[3:] if f.startswith("hold=")), 0)
    retrs = [0]

    def flags():
        return then if then and sent[0] > 0 else first

    class CutFile:
        def __init__(self, file, end):
            self.file = file
            self.end = end

        def read(self, size=-1):
            left = self.end - self.file.tell()
            if left <= 0:
                return b""
            return self.file.read(left if size < 0 else min(size, left))

        def __getattr__(self, name):
            return getattr(self.file, name)

    class Served(AbstractedFS):
        def open(self, filename, mode):
            file = super().open(filename, mode)
            if "r" not in mode:
                return file
            cut = next((int(f[4:]) for f in flags() if f.startswith("cut=")), None)
            sent[0] += 1
            return CutFile(file, cut) if cut is not None else file

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)

    class Handler(FTPHandler):
        use_sendfile = False

        def ftp_SIZE(self, path):
            if "nosize" in flags():
                return self.respond("502 SIZE not implemented.")
            return super().ftp_SIZE(path)

        def ftp_RETR(self, file):
            retrs[0] += 1
            if retrs[0] == hold:
                open(root + "/held", "w").close()
                return None
            return super().ftp_RETR(file)

        def ftp_MDTM(self, path):
            if "notime" in flags():
                return self.respond("502 MDTM not implemented.")
            return super().ftp_MDTM(path)

    Handler.abstracted_fs = Served
    handler = Handler
    handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.address[1], flush=True)
    server.serve_forever()
elif mode == "https":
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
