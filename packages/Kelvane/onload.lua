-- Default console package of the main program: prints what the program knows about itself
-- and the command line it was given or handed, then the catalogue's categories with their
-- programs, then the installed programs (those the catalogue knows, with their versions, and
-- the others), and ends the message loop from the end of the detection.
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
local icon_code, icon_bitmap = shell:GetBitmapFromIconPath('"' .. shell:GetCurrentExePath() .. '",0')
line("Program file icon", icon_bitmap and string.format("%dx%d bitmap", icon_bitmap:GetSize()) or icon_code)
line("Shortcut icon file", shell:CreateShortCutIcon(path:GetDataPath() .. "ShortcutIcon\\", 1, 32) or "not written")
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

-- Usage figures: queued until the software manager starts the statistics client, which then
-- reports them (and the start kind) to zu_stat_client.log in the temporary folder.
local stat = ZUGetObject("ZUSoftStatReport.Obj")
stat:PutDataString("console\\package", "Kelvane")
stat:IncreaseData("console\\runs", 1)
line("Usage figures", "reported to zu_stat_client.log")
line("Updater", "checked once a day; its log is GaldrenLiveUD.log in the temporary folder")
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
local kernel = ZUGetObject("Velmora.DownloadKernel")
local _, peerId = kernel:GetPeerId()
line("Download manager peer id", peerId)
-- The download manager on the data folder: its storage, then the stored tasks counted as they
-- load and the category tree; it is shut down again once both loads are in.
local managerCode = kernel:Initialize(path:GetDataPath())
local _, storagePath = kernel:GetStoragePath()
line("Download manager storage", storagePath or ("not opened, code " .. managerCode))
local downloadLoads = 2
local function downloadLoadDone()
    downloadLoads = downloadLoads - 1
    if downloadLoads == 0 then
        kernel:Uninitialize()
    end
end
local storedTasks = 0
kernel:LoadTask({
    ItemLoaded = function() storedTasks = storedTasks + 1 end,
    Complete = function(_, result)
        line("Stored download tasks", result >= 0 and storedTasks or ("not read, code " .. result))
        io.flush()
        downloadLoadDone()
    end}, 0)
io.flush()

-- The download categories: the top categories under the root with the types of their views,
-- once the category tree has loaded (an empty tree first gets the sample category
-- "Downloads"); a tree that cannot load says so with its code.
local function listDownloadCategories(categoryMgr)
    local rootCode, root = categoryMgr:GetRootCategory()
    if not root then
        line("Download categories", "no root, code " .. rootCode)
        return
    end
    -- The first n items of an enumerator given as (code, enumerator); {} without one.
    local function first(n, _, enumerator)
        if not enumerator then return {} end
        local _, items = enumerator:Next(n)
        return items or {}
    end
    local categories = first(64, root:EnumChild())
    if #categories == 0 then
        -- An empty tree gets one sample category with a view of all its tasks.
        local _, sample = root:CreateChild(0)
        if sample then
            sample:SetName("Downloads")
            sample:CreateView(0)
            categories = first(64, root:EnumChild())
        end
    end
    line("Download categories", #categories)
    for _, category in ipairs(categories) do
        local types = {}
        for _, view in ipairs(first(4, category:EnumView())) do
            local _, viewType = view:GetType()
            types[#types + 1] = tostring(viewType)
        end
        local _, name = category:GetName()
        io.write("  ", name, " (views of type ", table.concat(types, ", "), ")\n")
    end
    io.flush()
end
local categoryCode, categoryMgr = kernel:GetCategoryMgr()
if categoryMgr then
    local loadCode = categoryMgr:LoadInitiallyAsync(function(_, result)
        if result < 0 then
            line("Download categories", "not loaded, code " .. result)
        else
            listDownloadCategories(categoryMgr)
        end
        downloadLoadDone()
    end, 1)
    if loadCode < 0 then
        line("Download categories", "not loaded, code " .. loadCode)
        downloadLoadDone()
    end
else
    line("Download categories", "no category manager, code " .. tostring(categoryCode))
    downloadLoadDone()
end
io.flush()

-- Installed programs as the local-software service lists them (name, version).
local localMgr = ZUGetObject("Velmora.Software.Local.Mgr")
local programCount = localMgr:GetTotalCount()
io.write("Programs of the uninstall list: ", programCount, "\n")
for index = 0, programCount - 1 do
    local info = localMgr:GetSoftByIndex(index)
    local version = info:GetLocalVersion()
    io.write("  ", info:GetDisplayName(), " ", version ~= "" and version or "(no version)", "\n")
end
io.flush()

-- The catalogue. Catalogue statements run one after another in the order they were asked
-- for, so a version query asked after the others answers last, and the program ends from that
-- last answer. Every query answers, with rows or with a failure code in place of the count; a
-- catalogue that cannot be read answers every query at once with a failure code instead.
local softmgr = ZUGetObject("Velmora.ZuSoftwareMgr")
local categories = nil
local unavailable = nil
local lists = {}
local listFailures = {}
local finished = false

-- What a failure code of the catalogue says.
local reasons = {
    [0x8007000B] = "the catalogue file cannot be read",
    [0x80070570] = "the catalogue file is damaged",
    [0x80070490] = "the catalogue is not built",
    [0x80070021] = "the catalogue file is locked by another program",
    [0x80070013] = "the catalogue file is read-only",
    [0x80070070] = "the disk is full",
    [0x8007001E] = "the catalogue file cannot be read from the disk",
    [0x8007001D] = "the catalogue file cannot be written to the disk",
    [0x8007006E] = "the catalogue file cannot be opened",
    [0x80070020] = "the catalogue file is still being written",
    [0x80004004] = "the catalogue query was cut short",
}
-- The catalogue build mends these; a lock or a read-only file is the machine's to mend.
local rebuild = {[0x8007000B] = true, [0x80070570] = true, [0x80070490] = true,
                 [0x8007006E] = true}
local function why(code)
    local unsigned = code % 4294967296
    return string.format("%s (code 0x%08X)%s", reasons[unsigned] or "the catalogue query failed",
                         unsigned, rebuild[unsigned] and "; build it again with -starttype:InitDB"
                         or "")
end

-- Installed software: each catalogue program found installed arrives on its own, then the
-- programs that no catalogue rule knows arrive together and the detection is over.
local installed = {}
local function onInstalled(_, matched, softverId, _, name, version)
    installed[#installed + 1] = {name = name, version = version, matched = matched,
                                 softverId = softverId}
end
-- Missing system patches: one scan, then the program ends.
local function scanPatches()
    local patches = ZUGetObject("Velmora.ZuBugFixMgr")
    patches:AttachBugFixCallBack("BugFixComplete", function(failed, count, list)
        if failed ~= 0 then
            io.write("System patches: the search failed\n")
        else
            io.write("Missing system patches: ", count, "\n")
            for _, patch in ipairs(list or {}) do
                io.write("  ", patch:GetBugName(), " ", patch:GetBugTitle(), "\n")
            end
        end
        io.flush()
        ZUQuit(0)
    end)
    patches:ScanBugFix()
end

-- The newer catalogue version of each installed catalogue program (the update the catalogue
-- offers for its version), then `done`.
local function findUpdates(done)
    local waiting = #installed + 1
    local function answered()
        waiting = waiting - 1
        if waiting == 0 then done() end
    end
    for index, program in ipairs(installed) do
        local function withUpdate(_, _, result, updateId)
            if result < 0 then program.updateFailure = result end
            if result < 0 or updateId == 0 or
                softmgr:QuerySoftwareInfoBySoftVerId(updateId, function(_, _, status, info)
                    if status == 0 and info then
                        program.update = info:GetSoftverVersion()
                    elseif status < 0 then
                        program.updateFailure = status
                    end
                    answered()
                end, index) then
                answered()
            end
        end
        if program.matched ~= 1 or softmgr:QuerySoftwareUpdate(program.softverId, withUpdate, index) then
            answered()
        end
    end
    answered()
end

local function onInstalledComplete(count, others)
    if count < 0 then
        io.write("Installed catalogue programs: not detected: ", why(count), "\n")
        io.flush()
        scanPatches()
        return
    end
    table.sort(installed, function(a, b) return a.name < b.name end)
    findUpdates(function()
        io.write("Installed catalogue programs: ", #installed, "\n")
        for _, program in ipairs(installed) do
            local version = program.version ~= "" and program.version or "(version unknown)"
            local offer = program.update and "; the catalogue offers " .. program.update or
                program.updateFailure and "; the update could not be looked up: " ..
                why(program.updateFailure) or ""
            local how = program.matched == 1 and " (catalogue version" .. offer .. ")"
                or " (no catalogue version matched)"
            io.write("  ", program.name, " ", version, how, "\n")
        end
        io.write("Other installed programs: ", count, "\n")
        for _, other in ipairs(others or {}) do
            io.write("  ", other:GetInstalledSoftName(), " ", other:GetInstalledSoftVersion(), "\n")
        end
        io.flush()
        scanPatches()
    end)
end

local function detect()
    softmgr:AttachSoftwareInstalledCallBack("SoftwareInstalledLoad", onInstalled,
                                            "SoftwareInstalledLoadComplete", onInstalledComplete)
    softmgr:LoadSoftwareExp()
end

local function finish()
    if finished then
        return
    end
    finished = true
    if categories == nil then
        io.write("Catalogue: not available", unavailable or "", "\n")
    else
        io.write("Catalogue: ", #categories, " categories\n")
        for _, category in ipairs(categories) do
            io.write("  ", category:GetCategoryName(), " (", category:GetCategorySoftNum(), ")\n")
            local id = category:GetCategoryId()
            local programs = lists[id]
            if programs == nil then
                io.write("    (list not available", listFailures[id] and
                         ": " .. why(listFailures[id]) or "", ")\n")
            else
                for _, program in ipairs(programs) do
                    -- A version's name mostly ends with its version already.
                    local name, version = program:GetSoftwareName(), program:GetSoftwareVersion()
                    if version ~= "" and name:sub(-#version - 1) ~= " " .. version then
                        name = name .. " " .. version
                    end
                    io.write("    ", name, "\n")
                end
            end
        end
    end
    io.flush()
    if categories == nil then
        -- Without a catalogue there are no rules to detect with.
        ZUQuit(0)
    else
        detect()
    end
end

local refused = softmgr:LoadAllSoftwareCategory(function(_, _, count, list)
    if count < 0 then
        unavailable = ": " .. why(count)
        finish()
        return
    end
    categories = list or {}
    for _, category in ipairs(categories) do
        local id = category:GetCategoryId()
        local listRefused = softmgr:LoadSoftwareByCategoryId(id, 1, 0, function(_, _, found, programs)
            if found < 0 then
                listFailures[id] = found
            else
                lists[id] = programs or {}
            end
        end, id)
        if listRefused then
            listFailures[id] = listRefused
        end
    end
    -- Asked last, so it answers last, with the version or a failure: the lists are in.
    if softmgr:LoadDBVersion(finish, 1) then
        finish()
    end
end, 0)
if refused then
    unavailable = ": " .. why(refused)
    finish()
end
