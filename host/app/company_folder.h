// The maker's folder name, shared by the main program's data folders and the tool library.
#pragma once

#define VELMORA_COMPANY_NAME "Galdren Network"
#define VELMORA_COMPANY_FOLDER L"" VELMORA_COMPANY_NAME
