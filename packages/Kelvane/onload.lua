-- Default console package of the main program: prints what the program knows about itself
-- and the command line it was given or handed, then the catalogue's categories with their
-- programs, and ends the message loop from the last answer.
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

-- Configuration from the configuration server named in config.ini ([ConfigServer] Address):
-- the default category ranks (answered later when a download starts) and the catalogue-update
-- download object. Without a server nothing is asked.
local server = config:GetString("ConfigServer", "Address", "")
line("Configuration server", server ~= "" and server or "not set")
local ranks = ZUGetObject("Velmora.Software.All.Category")
local asked = ranks:RequestCategoryCfg(function(ok)
    line("Default ranks loaded", string.format("%s: %d programs in all, %d a page", tostring(ok),
                                               ranks:GetTotalCount(), ranks:GetPageSize()))
end)
line("Default ranks asked for", tostring(asked))
line("Catalogue-update downloads", type(ZUGetObject("Velmora.Software.UpdateDB")))
io.flush()

-- The catalogue. Catalogue statements run one after another in the order they were asked
-- for, so a version query asked after the others answers last; a statement that fails
-- answers nobody, so the program ends from that last answer, not from the lists.
local softmgr = ZUGetObject("Velmora.ZuSoftwareMgr")
local categories = nil
local lists = {}

local function finish()
    if categories == nil then
        io.write("Catalogue: not available\n")
    else
        io.write("Catalogue: ", #categories, " categories\n")
        for _, category in ipairs(categories) do
            io.write("  ", category:GetCategoryName(), " (", category:GetCategorySoftNum(), ")\n")
            local programs = lists[category:GetCategoryId()]
            if programs == nil then
                io.write("    (list not available)\n")
            else
                for _, program in ipairs(programs) do
                    io.write("    ", program:GetSoftwareName(), " ", program:GetSoftwareVersion(), "\n")
                end
            end
        end
    end
    io.flush()
    ZUQuit(0)
end

local function ended(_, last)
    if last == 1 or categories == nil then
        finish()
    end
end

softmgr:LoadAllSoftwareCategory(function(_, _, count, list)
    categories = list or {}
    for _, category in ipairs(categories) do
        local id = category:GetCategoryId()
        softmgr:LoadSoftwareByCategoryId(id, 1, 0, function(_, _, _, programs)
            lists[id] = programs or {}
        end, id)
    end
    softmgr:LoadDBVersion(ended, 1)
end, 0)
softmgr:LoadDBVersion(ended, 0)
