/*
 * Declares the binary interface through which a VST3 host asks a module which classes it holds and
 * creates objects from them. A host finds the exported functions by symbol name, runs the entry
 * function and fetches the factory. It then walks the indices below count_classes and passes the
 * cid from a description to create_instance. The later factory interfaces extend the first by
 * inheritance, so one object can serve hosts that know only the older ones. The asserts pin the
 * descriptions, because the host reads the same bytes through its own declarations.
 */
#pragma once
// The module's factory, its class descriptions and the symbols a module exports.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "corvellink_plugin/vst3/base.hpp"

namespace corvellink::vst3 {

struct PFactoryInfo {
    char vendor[64];
    char url[256];
    char email[128];
    std::int32_t flags;
};
inline constexpr std::int32_t factory_flag_unicode = 16;

// The largest signed 32-bit value, used as a cardinality that puts no practical limit on
// instances.
inline constexpr std::int32_t many_instances = 0x7FFFFFFF;
inline constexpr char audio_module_class[] = "Audio Module Class";

struct PClassInfo {
    char cid[16];
    std::int32_t cardinality;
    char category[32];
    char name[64];
};

struct PClassInfo2 {
    char cid[16];
    std::int32_t cardinality;
    char category[32];
    char name[64];
    std::uint32_t class_flags;
    char sub_categories[128];
    char vendor[64];
    char version[64];
    char sdk_version[64];
};

// Only name, vendor and the two version fields are wide. The 64 characters of name take 128 bytes,
// so class_flags moves from 116 in PClassInfo2 to 180 here.
struct PClassInfoW {
    char cid[16];
    std::int32_t cardinality;
    char category[32];
    Char16 name[64];
    std::uint32_t class_flags;
    char sub_categories[128];
    Char16 vendor[64];
    Char16 version[64];
    Char16 sdk_version[64];
};

static_assert(sizeof(PFactoryInfo) == 452 && offsetof(PFactoryInfo, url) == 64 &&
              offsetof(PFactoryInfo, email) == 320 && offsetof(PFactoryInfo, flags) == 448);
static_assert(sizeof(PClassInfo) == 116 && offsetof(PClassInfo, cardinality) == 16 &&
              offsetof(PClassInfo, category) == 20 && offsetof(PClassInfo, name) == 52);
static_assert(sizeof(PClassInfo2) == 440 && offsetof(PClassInfo2, name) == 52 &&
              offsetof(PClassInfo2, class_flags) == 116 &&
              offsetof(PClassInfo2, sub_categories) == 120 &&
              offsetof(PClassInfo2, vendor) == 248 && offsetof(PClassInfo2, version) == 312 &&
              offsetof(PClassInfo2, sdk_version) == 376);
static_assert(sizeof(PClassInfoW) == 696 && offsetof(PClassInfoW, name) == 52 &&
              offsetof(PClassInfoW, class_flags) == 180 &&
              offsetof(PClassInfoW, sub_categories) == 184 &&
              offsetof(PClassInfoW, vendor) == 312 && offsetof(PClassInfoW, version) == 440 &&
              offsetof(PClassInfoW, sdk_version) == 568);
static_assert(std::is_standard_layout_v<PClassInfoW> && std::is_trivial_v<PClassInfoW>);

class IPluginFactory : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);

    // The trailing numbers are vtable slots, counted after the three of FUnknown. Inserting or
    // reordering a method makes the host call the wrong function.
    virtual Result get_factory_info(PFactoryInfo* info) = 0;                        // 3
    virtual std::int32_t count_classes() = 0;                                       // 4
    virtual Result get_class_info(std::int32_t index, PClassInfo* info) = 0;        // 5
    virtual Result create_instance(IdString cid, IdString iid, void** object) = 0;  // 6

  protected:
    // Not virtual, so it takes no vtable slot, and protected, so callers cannot delete through the
    // interface.
    ~IPluginFactory() = default;
};

class IPluginFactory2 : public IPluginFactory {
  public:
    // Hides the inherited uid, so each level of the factory can be queried by its own identifier.
    static constexpr Uid uid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);

    virtual Result get_class_info2(std::int32_t index, PClassInfo2* info) = 0;  // 7

  protected:
    ~IPluginFactory2() = default;
};

class IPluginFactory3 : public IPluginFactory2 {
  public:
    static constexpr Uid uid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);

    virtual Result get_class_info_unicode(std::int32_t index, PClassInfoW* info) = 0;  // 8
    virtual Result set_host_context(FUnknown* context) = 0;                            // 9

  protected:
    ~IPluginFactory3() = default;
};

// The module's exported functions (C linkage) and their symbol names.
using GetFactoryFn = IPluginFactory* (*)();
using ModuleEntryFn = bool (*)(void* module_handle);
using ModuleExitFn = bool (*)();
inline constexpr char get_factory_symbol[] = "GetPluginFactory";
inline constexpr char module_entry_symbol[] = "ModuleEntry";
inline constexpr char module_exit_symbol[] = "ModuleExit";

}  // namespace corvellink::vst3
