#include "fuzz_input.hpp"
#include "index/blob_pointer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pelko::blobs::BlobPointer;
    const auto pointer = BlobPointer::parse(pelko::fuzz::text(data, size));
    // A pointer that was taken must write out as a text that gives the same pointer.
    if (pointer && BlobPointer::parse(pointer->text()) != pointer) __builtin_trap();
    return 0;
}
