// The plugin interface: registration and the service table.
#pragma once
#include <nt/ntdef.h>

// Fills the 65 service slots handed to plugins. Plugin registration and its
// services arrive with the plugin interface; until then every slot stays
// null and no plugin can register.
void ApiFillServiceTable(PVOID* table);
