/*
 * Builds the command table by expanding the catalogue command list once, one row of name,
 * statement, class id, sink id and allocator per class.
 */
#include "softmgr/catalogue_command_objects.h"

#include <iterator>

#define VELMORA_COMMAND_INFO(Name, statement, classId, sinkId) \
    {#Name, statement, &CLSID_##Name, sinkId,                  \
     []() -> ICatalogueCommandObject* { return Name::CreateInstance(); }},
const CatalogueCommandInfo kCatalogueCommandTable[] = {
    VELMORA_CATALOGUE_COMMANDS(VELMORA_COMMAND_INFO)};
#undef VELMORA_COMMAND_INFO
const std::size_t kCatalogueCommandCount = std::size(kCatalogueCommandTable);
