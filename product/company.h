// The company's name as the product's folders and registry keys spell it: the company folder
// under the data roots, the company key under HKCU\Software and HKLM\SOFTWARE. The macros serve
// where the name is joined to other literals; everything else reads kCompanyName.
#pragma once

#define VELMORA_COMPANY_NAME "Galdren Network"
#define VELMORA_COMPANY_FOLDER L"" VELMORA_COMPANY_NAME

inline constexpr wchar_t kCompanyName[] = VELMORA_COMPANY_FOLDER;
