#include "core/ipc.hpp"
#include "fuzz_input.hpp"

// A command name as a caller sends it, looked up in the vocabulary and in a registry that holds
// every command of it, as the dispatcher finds a handler. Both find exactly the entry of that
// name, byte for byte, or none; and the registry knows a name exactly when the vocabulary does.
namespace {

using namespace pelko;

const ipc::Registry& full_registry() {
    static const ipc::Registry registry = [] {
        ipc::Registry built;
        for (const auto& entry : ipc::vocabulary())
            built.add(entry.name, entry.mode, [](ipc::Call&) { return ipc::Value(); });
        return built;
    }();
    return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto name = fuzz::text(data, size);
    const ipc::VocabularyEntry* known = ipc::find_in_vocabulary(name);
    const ipc::Registry::Entry* handler = full_registry().find(name);
    if (known != nullptr && known->name != name) __builtin_trap();
    if (handler != nullptr && (handler->name != name || known == nullptr || handler->mode != known->mode))
        __builtin_trap();
    if (known != nullptr && handler == nullptr) __builtin_trap();
    return 0;
}
