// One installed program read from an uninstall entry. Created and owned by CLocalSoftMgr;
// callers receive pointers.
#pragma once

#include <string>

class CLocalSoft {
  public:
    bool matched = false;          // claimed by a detection rule with marking on
    std::wstring root;             // "HKLM" or "HKCU"
    std::wstring localVersion;     // "DisplayVersion"
    std::wstring regName;          // name of the uninstall subkey
    std::wstring displayName;      // "DisplayName"
    std::wstring uninstallString;  // "UninstallString"
    std::wstring installDate;      // year-month-day
    std::wstring installLocation;  // "InstallLocation"
    std::wstring regPath;          // uninstall key, a backslash and regName
    std::wstring displayIcon;      // "DisplayIcon"
};
