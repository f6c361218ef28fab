// One registry of classes by name, shared by the cipher and the hash registries.
//
// Lines "name=description" with the class as the line's object, in the order added. The
// list is created on first use and handed out live; the registry's own operations take a
// lock, so they may run in several threads and while a module is being unloaded.
#ifndef MOX_TOOLKIT_CLASS_REGISTRY_H
#define MOX_TOOLKIT_CLASS_REGISTRY_H

#include <mutex>

#include "mox/toolkit.h"

namespace mox::detail {

// Blanks and control characters taken off both ends.
inline UnicodeString TrimName(const UnicodeString& s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] <= u' ') ++b;
    while (e > b && s[e - 1] <= u' ') --e;
    return s.substr(b, e - b);
}

// "TCipher_Rijndael" -> "Rijndael", "TChecksum" -> "Checksum", "Foo" -> "Foo".
inline UnicodeString DerivedClassName(TClass cls) {
    AnsiString name = cls->ClassName();
    if (!name.empty() && name[0] == 'T') name.erase(0, 1);
    if (size_t us = name.find('_'); us != AnsiString::npos) name.erase(0, us + 1);
    return AnsiToUnicode(name);
}

template <class ClassRef>
class TClassRegistry {
public:
    using BuiltIns = void (*)(TClassRegistry&);

    explicit TClassRegistry(BuiltIns builtIns) : FBuiltIns(builtIns) {}

    // Installs the unload hook and registers the built-in classes, once.
    void Start() {
        std::call_once(FStarted, [this] {
            int token = AddModuleUnloadProc([this](TModuleHandle m) { RemoveModule(m); });
            {
                std::lock_guard<std::recursive_mutex> guard(FLock);
                FHook = token;
                FHooked = true;
            }
            if (FBuiltIns) FBuiltIns(*this);
        });
    }

    // Removes the hook and frees the list; a later List() makes a new, empty one.
    void Shutdown() {
        int token = 0;
        bool hooked = false;
        {
            std::lock_guard<std::recursive_mutex> guard(FLock);
            token = FHook;
            hooked = FHooked;
            FHooked = false;
            delete FList;
            FList = nullptr;
        }
        if (hooked) RemoveModuleUnloadProc(token);
    }

    TStringList* List() {
        std::lock_guard<std::recursive_mutex> guard(FLock);
        return ListLocked();
    }

    bool Register(ClassRef cls, const UnicodeString& name, const UnicodeString& description) {
        if (!cls) return false;
        UnicodeString n = TrimName(name);
        if (n.empty()) n = DerivedClassName(cls);
        UnicodeString text = n + u"=" + description;
        std::lock_guard<std::recursive_mutex> guard(FLock);
        TStringList* list = ListLocked();
        int32_t i = list->IndexOfObject(cls);
        if (i >= 0) {
            list->Delete(i);
            list->Insert(i, text, cls);
        } else {
            list->AddObject(text, cls);
        }
        return true;
    }

    bool Unregister(ClassRef cls) {
        std::lock_guard<std::recursive_mutex> guard(FLock);
        TStringList* list = ListLocked();
        bool removed = false;
        for (int32_t i; cls && (i = list->IndexOfObject(cls)) >= 0; removed = true) list->Delete(i);
        return removed;
    }

    void Names(TStrings* target) {
        if (!target) return;
        std::lock_guard<std::recursive_mutex> guard(FLock);
        TStringList* list = ListLocked();
        const int32_t count = list->Count();  // target may be the list itself
        for (int32_t i = 0; i < count; ++i) target->AddObject(list->Names(i), list->Objects(i));
    }

    ClassRef Find(const UnicodeString& name) {
        UnicodeString n = name;
        if (size_t us = n.find(u'_'); us != UnicodeString::npos) n.erase(0, us + 1);
        std::lock_guard<std::recursive_mutex> guard(FLock);
        TStringList* list = ListLocked();
        for (int32_t i = 0; i < list->Count(); ++i) {
            ClassRef cls = ClassAt(*list, i);
            if (cls && CompareText(AnsiToUnicode(GetShortClassName(cls)), n) == 0) return cls;
        }
        int32_t i = list->IndexOfName(n);
        return i >= 0 ? ClassAt(*list, i) : nullptr;
    }

    UnicodeString NameOf(ClassRef cls) {
        if (!cls) return UnicodeString();
        std::lock_guard<std::recursive_mutex> guard(FLock);
        TStringList* list = ListLocked();
        int32_t i = list->IndexOfObject(cls);
        return i >= 0 ? list->Names(i) : AnsiToUnicode(GetShortClassName(cls));
    }

private:
    static ClassRef ClassAt(const TStringList& list, int32_t i) {
        return static_cast<ClassRef>(list.Objects(i));
    }

    TStringList* ListLocked() {
        if (!FList) FList = new TStringList;
        return FList;
    }

    // The unload hook: the classes held by the module leave, the others keep their order.
    void RemoveModule(TModuleHandle module) {
        std::lock_guard<std::recursive_mutex> guard(FLock);
        if (!FList) return;
        for (int32_t i = FList->Count(); i-- > 0;) {
            ClassRef cls = ClassAt(*FList, i);
            if (cls && FindClassModule(cls) == module) FList->Delete(i);
        }
    }

    BuiltIns FBuiltIns;
    std::once_flag FStarted;
    std::recursive_mutex FLock;
    TStringList* FList = nullptr;
    int FHook = 0;
    bool FHooked = false;
};

}  // namespace mox::detail

#endif  // MOX_TOOLKIT_CLASS_REGISTRY_H
