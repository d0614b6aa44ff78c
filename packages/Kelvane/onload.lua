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
line("Download folder", config:GetString("Download", "DefaultPath", ""))
line("Start type", app:GetCmdLineValue("starttype"))
line("Shortcut name", app:GetCmdLineValue("lnkname"))
io.flush()

ZUQuit(0)
