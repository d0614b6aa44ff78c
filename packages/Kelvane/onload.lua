-- Default console package of the main program: prints what the program knows about itself
-- and the command line it was given or handed, then ends the message loop.
local app = ZUGetObject("Velmora.Software.App")
local path = ZUGetObject("Velmora.Software.Path")
local config = ZUGetObject("ZUSoftConfig.Obj")
local shell = ZUGetObject("Velmora.Software.OSShell")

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
line("Operating system", shell:GetOperationSystemType())
line("64-bit system", shell:IsWow64() == 1 and "yes" or "no")
line("User", shell:GetUserName())
line("Computer", shell:GetComputerName())
line("Desktop folder", (shell:GetDesktopPath()))
line("Start at logon", shell:QueryStartupAutoRun() == 1 and "on" or "off")
line("Start type", app:GetCmdLineValue("starttype"))
line("Shortcut name", app:GetCmdLineValue("lnkname"))
io.flush()

ZUQuit(0)
