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
line("Start type", app:GetCmdLineValue("starttype"))
line("Shortcut name", app:GetCmdLineValue("lnkname"))
io.flush()

ZUQuit(0)
