-- Default console package of the main program: prints what the program knows about itself
-- and the command line it was given or handed, then ends the message loop.
local app = ZUGetObject("Velmora.Software.App")
local path = ZUGetObject("Velmora.Software.Path")
local config = ZUGetObject("ZUSoftConfig.Obj")

local function line(name, value)
    io.write(name, ": ", tostring(value or ""), "\n")
end

line("Version", app:GetVersion())
line("Program folder", path:GetExePath())
line("Uar folder", path:GetUarPath())
line("Temporary folder", path:GetTempPath())
line("Profiles folder", path:GetProfilesPath())
line("Data folder", path:GetDataPath())
local downloads = config:GetString("Download", "DefaultPath", "")
line("Download folder", downloads)
local free = ZUGetObject("zu.filesystem.disk_utility"):get_free_partition_space(downloads)
line("Free space on its disk", free >= 0 and string.format("%.0f bytes", free) or "unknown")
local stored = yop.storage.local_disk.write("console", "last_run.tbl", {version = app:GetVersion()})
local saved = yop.storage.local_disk.read("console", "last_run.tbl")
line("yop profiles folder", yop.profiles_path)
line("Stored table", stored == 0 and saved and yop.encoding.json.encode(saved) or stored)
line("Sample as bencoding", (yop.encoding.bencoding.encode({name = "Kelvane", sizes = {1, 2}})))
line("Characters in UTF-8 text", (yop.text.utf8.get_char_count("K\195\169lvane")))
local binary = yop.encoding.binary
binary.register("console.sample", {type = "struct", name = "sample", member = {
    {type = "uint16", name = "port"}, {type = "uint32", name = "address", opt = {ipv4 = true}},
    {type = "string", name = "name"}}})
local record = binary.encode("console.sample", {port = 8080, address = "127.0.0.1", name = "Kelvane"})
line("Sample as a binary record", record and (record:gsub(".", function(c)
    return string.format("%02X", c:byte())
end)))
local packed = yop.compress.zlib.compress(string.rep("Kelvane ", 100))
line("800 bytes of text compressed", packed and #packed .. " bytes")
line("MD5 of the version", (yop.crypto.md5.hash_string(app:GetVersion())))
line("SHA-1 of the version", (yop.crypto.sha1.hash_string(app:GetVersion())))
line("Version in base64", (yop.crypto.base64.encode(app:GetVersion())))
binary.register("console.packet", {type = "struct", name = "packet", opt = {no_struct_size = true},
    member = {{type = "uint32", name = "magic"}, {type = "uint32", name = "seq"},
              {type = "uint32", name = "length"}, {type = "uint32", name = "command"},
              {type = "uint16", name = "compress"}, {type = "uint16", name = "kind"},
              {type = "string", name = "text"}}})
local packet = yop.velmora.shub.encoding.encode("console.packet", {seq = 1, text = "hello"})
line("Query packet with its HTTP header", packet and #packet .. " bytes")
local client = yop_create_object("yop.velmora.shub.client", {host = "127.0.0.1", port = 80})
line("Packet client queue", client and #client.queue .. " waiting")
line("Start type", app:GetCmdLineValue("starttype"))
line("Shortcut name", app:GetCmdLineValue("lnkname"))
io.flush()

ZUQuit(0)
