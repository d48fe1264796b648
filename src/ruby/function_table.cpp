#include "ruby/function_table.h"

namespace {

template <class Entry>
bool lookUpEntry(HINSTANCE library, const char* name, Entry& entry, const char** missing) {
    void* address = exportedSymbol(library, name);
    entry = reinterpret_cast<Entry>(address);
    if (address == nullptr && missing != nullptr) *missing = name;
    return address != nullptr;
}

}  // namespace

void* exportedSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HINSTANCE>(library), name));
}

bool RubyFunctionTable::lookUp(HINSTANCE handle, const char** missing) {
    library = handle;
#define VANTREL_LOOK_UP(result, name, symbol, parameters, arguments) &&lookUpEntry(handle, symbol, p_##name, missing)
#define VANTREL_LOOK_UP_VARIABLE(type, name, symbol) &&lookUpEntry(handle, symbol, p_##name, missing)
    return true VANTREL_RUBY_ENTRY_POINTS(VANTREL_LOOK_UP, VANTREL_LOOK_UP_VARIABLE);
#undef VANTREL_LOOK_UP
#undef VANTREL_LOOK_UP_VARIABLE
}

bool RubyFunctionTable::FreeLibrary() const { return ::FreeLibrary(library) != 0; }
