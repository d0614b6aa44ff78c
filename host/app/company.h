// The company's name as the product's folders and registry keys spell it.
#pragma once

// The company folder under the data roots and the company key under HKCU\Software.
inline constexpr wchar_t kCompanyName[] = L"Galdren Network";
