#pragma once

// The native tools of the capability catalog: what an agent could ask for in its scope, and the
// suggestion card that asks the human for it.
namespace pelko::capabilities {

// Adds catalog_search and suggest_capability to the native tool server.
void register_tools();

}  // namespace pelko::capabilities
