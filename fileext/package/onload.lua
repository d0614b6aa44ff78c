-- Opalith's package on this platform: no window is drawn, so it tells on standard output (or,
-- when VELMORA_TEST_OUT names a file, in that file) what the program's objects give for the
-- file it was started with, then ends the program with exit code 0.
local out
local outPath = os.getenv('VELMORA_TEST_OUT')
if outPath ~= nil and outPath ~= '' then
  out = function(text)
    local f = io.open(outPath, 'a')
    f:write(text, '\n')
    f:close()
  end
else
  out = function(text) print(text) end
end

local helper = ZUGetObject('Velmora.Kelvane.FileExtHelper')
local gzip = ZUGetObject('Velmora.Marrowby.gzip')
local thumbs = ZUGetObject('Velmora.Galdren.ThumbImageCreater')
local paths = ZUGetObject('zu.filesystem.path_utility')

-- The package folder: <install root>\Uar\Opalith\.
local root = paths:get_upper_dir(helper:GetCurrentExeDir())
local data = root .. 'Uar\\Opalith\\data\\'
helper:LoadFileExtData(data .. 'fileext.txt')
helper:LoadSoftInfoData(data .. 'softinfo.txt')

local path = helper:GetCurrentFilePath()
local ext = helper:PathFindExtension(path)
out('path: ' .. path)
out('extension: ' .. ext)

local list = helper:GetOpenedSoftList(ext)
if list == nil or #list == 0 then
  out('software: none')
else
  for _, id in ipairs(list) do
    local info = helper:GetSoftInfo(id)
    if info ~= nil then
      out('software: ' .. info.softid .. ' ' .. info.softname .. ' (' .. info.softlogo .. ')')
    else
      out('software: ' .. id)
    end
  end
end

local text = 'Software for ' .. ext .. ' files'
local packedLength, packed = gzip:Gzip(text, #text)
local unpackedLength, unpacked = gzip:Ungzip(packed or '', packedLength or 0)
out('gzip: ' .. #text .. ' bytes -> ' .. tostring(packedLength) .. ' bytes -> ' ..
    tostring(unpackedLength) .. ' bytes, ' .. (unpacked == text and 'same text' or 'different'))

local code, bitmap, width, height = thumbs:GetThumbFromFilePath(48, 48, data .. 'logo.png')
out('thumbnail: code ' .. code .. ', ' .. width .. 'x' .. height)

ZUQuit(0)
