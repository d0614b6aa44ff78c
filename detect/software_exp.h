// One detection rule of the catalogue (a row of its "software_expression" table), as the main
// program passes it to the detection library. Both sides are built from this definition.
#pragma once

#include <string>

namespace Kelvane {

struct tagSoftwareExp {
    int id = 0;              // rule id
    std::wstring type;       // value source of the expression
    std::wstring path;       // registry root and key path, or file path
    std::wstring key;        // value name
    std::wstring extract;    // how a version is extracted
    std::wstring format;     // version format
    std::wstring verb;       // verb of the rule
    std::wstring operation;  // comparison
    std::wstring value;      // value compared against
    int group = 0;           // rule group
    int software_id = 0;     // catalogue software the rule belongs to
};

}  // namespace Kelvane
