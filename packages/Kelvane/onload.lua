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
line("Start type", app:GetCmdLineValue("starttype"))
line("Shortcut name", app:GetCmdLineValue("lnkname"))

-- A tab-separated data file of the package, an automation object for COM callers, and the
-- same records saved as XML in the data folder and read back.
local parse = ZUGetObject("Velmora.Software.BufferParse.Obj")
local categories = parse:GetTableFromFile(path:GetUarPath() .. "Kelvane\\data\\categories.txt",
                                          {"int", "string", "int"})
for _, category in ipairs(categories) do
    line("Category " .. category[1], category[2] .. " (" .. category[3] .. " programs)")
end
local dispatch = ZUGetObject("Velmora.LuaDispatchFactory"):CreateLuaDispatch()
dispatch:RegisterFunction("CategoryCount", function() return #categories end)
line("Automation object for COM callers", type(dispatch:GetDispatch()))
dispatch = nil
local xml = ZUGetObject("Velmora.Software.ZUData")
local xmlFile = path:GetDataPath() .. "categories.xml"
xml:SaveTableToXML(xmlFile, categories)
local back = xml:GetTableFromXML(xmlFile)
line("Categories saved as XML and read back", back and #back or "none")
io.flush()

ZUQuit(0)
