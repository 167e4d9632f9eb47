// CoreFoundation objects as the simulated Mac offers them: reference-counted data, string and
// UUID objects, the few calls of CoreFoundation that the audio plug-in interface needs.
//
// Everything here is inline, so the header serves both the desktop and the audio plug-in, which
// links none of our libraries. Objects cross between the two (the plug-in returns data and
// strings that the desktop releases; the desktop passes data that the plug-in reads and may
// retain), so every object carries what its creator needs to end it:
//   - `finalize`: the creating module's own function that runs the destructor and frees the
//     memory with the creating module's allocator. Whoever drops the last reference, in
//     whichever module, runs the creator's code.
//   - `counters`: the creating module's live-object counters. A module (the executable, or one
//     loaded plug-in whose symbols stay local) has its own `module_counters()`; an object counts
//     up there when it is created and down there when it is finalized, whoever releases it.
// So `live_objects(type)` reports the objects of that type that this module created and that
// are still alive; `creator_counters(object)` names the counters of the module that created an
// object, which is how a host reads a loaded plug-in's counters (keep the pointer, release the
// object, read the counters later). A module's objects must be released before the module is
// unloaded, since their `finalize` is its code.
//
// Differences from the real CoreFoundation, on purpose: CFRetain and CFRelease of a null
// reference do nothing; a failed allocation returns null. Allocators are accepted and ignored
// (kCFAllocatorDefault is null).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace platform::cf {

using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = std::uint32_t;
using Boolean = std::uint8_t;
using CFTypeRef = const void*;
using CFPropertyListRef = CFTypeRef;
using CFAllocatorRef = const void*;
using CFDictionaryRef = const void*;  // not offered; only passed through as null
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

inline constexpr CFTypeID kCFDataTypeID = 1;
inline constexpr CFTypeID kCFStringTypeID = 2;
inline constexpr CFTypeID kCFUUIDTypeID = 3;
inline constexpr CFTypeID kCFTypeIDCount = 4;  // one past the last type id

// The 16 bytes of a UUID, most significant first (the order of its text form).
struct CFUUIDBytes {
  std::uint8_t bytes[16];
  friend constexpr bool operator==(const CFUUIDBytes& a, const CFUUIDBytes& b) {
    for (int i = 0; i < 16; ++i)
      if (a.bytes[i] != b.bytes[i]) return false;
    return true;
  }
};

// Live objects per type id, of one module.
struct LiveCounters {
  std::atomic<std::int64_t> live[kCFTypeIDCount] = {};
};

// This module's counters.
inline LiveCounters& module_counters() {
  static LiveCounters counters;
  return counters;
}

inline constexpr std::uint32_t kObjectMagic = 0x4f43464f;  // "OCFO"

// The header every object starts with. Its layout is the contract between modules.
struct CFObject {
  std::uint32_t magic = kObjectMagic;
  CFTypeID type = 0;
  std::atomic<CFIndex> retain_count{1};
  void (*finalize)(CFObject*) = nullptr;
  LiveCounters* counters = nullptr;
};

struct CFData : CFObject {
  CFIndex length = 0;
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
};

// UTF-8 text with a terminating zero after `length` bytes.
struct CFString : CFObject {
  CFIndex length = 0;
  char* chars() { return reinterpret_cast<char*>(this + 1); }
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
};

struct CFUUID : CFObject {
  CFUUIDBytes uuid{};
};

using CFDataRef = const CFData*;
using CFStringRef = const CFString*;
using CFUUIDRef = const CFUUID*;

namespace detail {

template <class T>
void finalize_object(CFObject* object) {
  LiveCounters* counters = object->counters;
  CFTypeID type = object->type;
  static_cast<T*>(object)->~T();
  std::free(object);
  counters->live[type].fetch_sub(1, std::memory_order_relaxed);
}

// A new object of type T followed by `extra` bytes, counted in this module; null when out of memory.
template <class T>
T* create_object(CFTypeID type, std::size_t extra) {
  void* memory = std::malloc(sizeof(T) + extra);
  if (memory == nullptr) return nullptr;
  T* object = new (memory) T();
  object->type = type;
  object->finalize = &finalize_object<T>;
  object->counters = &module_counters();
  object->counters->live[type].fetch_add(1, std::memory_order_relaxed);
  return object;
}

inline CFObject* object_of(CFTypeRef ref) { return static_cast<CFObject*>(const_cast<void*>(ref)); }

}  // namespace detail

// The type id of an object: kCFDataTypeID, kCFStringTypeID or kCFUUIDTypeID; 0 for null or a
// pointer that is not one of our objects' headers (read as one, so it must point to readable
// memory of that size).
inline CFTypeID CFGetTypeID(CFTypeRef ref) {
  if (ref == nullptr) return 0;
  const CFObject* object = static_cast<const CFObject*>(ref);
  if (object->magic != kObjectMagic || object->type == 0 || object->type >= kCFTypeIDCount) return 0;
  return object->type;
}
inline CFTypeID CFDataGetTypeID() { return kCFDataTypeID; }
inline CFTypeID CFStringGetTypeID() { return kCFStringTypeID; }
inline CFTypeID CFUUIDGetTypeID() { return kCFUUIDTypeID; }

inline CFTypeRef CFRetain(CFTypeRef ref) {
  if (ref != nullptr) detail::object_of(ref)->retain_count.fetch_add(1, std::memory_order_relaxed);
  return ref;
}

inline void CFRelease(CFTypeRef ref) {
  if (ref == nullptr) return;
  CFObject* object = detail::object_of(ref);
  if (object->retain_count.fetch_sub(1, std::memory_order_acq_rel) == 1) object->finalize(object);
}

inline CFIndex CFGetRetainCount(CFTypeRef ref) {
  return ref == nullptr ? 0 : static_cast<const CFObject*>(ref)->retain_count.load(std::memory_order_relaxed);
}

// ---- data

inline CFDataRef CFDataCreate(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length) {
  if (length < 0 || (length > 0 && bytes == nullptr)) return nullptr;
  CFData* data = detail::create_object<CFData>(kCFDataTypeID, static_cast<std::size_t>(length));
  if (data == nullptr) return nullptr;
  data->length = length;
  if (length > 0) std::memcpy(data->bytes(), bytes, static_cast<std::size_t>(length));
  return data;
}
inline CFIndex CFDataGetLength(CFDataRef data) { return data == nullptr ? 0 : data->length; }
inline const std::uint8_t* CFDataGetBytePtr(CFDataRef data) { return data == nullptr ? nullptr : data->bytes(); }

// ---- strings (UTF-8 only)

inline CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length,
                                           CFStringEncoding encoding, Boolean /*isExternalRepresentation*/) {
  if (encoding != kCFStringEncodingUTF8 || length < 0 || (length > 0 && bytes == nullptr)) return nullptr;
  CFString* string = detail::create_object<CFString>(kCFStringTypeID, static_cast<std::size_t>(length) + 1);
  if (string == nullptr) return nullptr;
  string->length = length;
  if (length > 0) std::memcpy(string->chars(), bytes, static_cast<std::size_t>(length));
  string->chars()[length] = '\0';
  return string;
}
inline CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding) {
  if (text == nullptr) return nullptr;
  return CFStringCreateWithBytes(allocator, reinterpret_cast<const std::uint8_t*>(text),
                                 static_cast<CFIndex>(std::strlen(text)), encoding, 0);
}
// Length in bytes of the UTF-8 text.
inline CFIndex CFStringGetLength(CFStringRef string) { return string == nullptr ? 0 : string->length; }
// Copies the text with its terminating zero; false when it does not fit (nothing usable then).
inline Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding) {
  if (string == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8 || size <= string->length) return 0;
  std::memcpy(buffer, string->chars(), static_cast<std::size_t>(string->length) + 1);
  return 1;
}
// The text of a string (empty for null); valid while the string lives.
inline std::string_view string_view_of(CFStringRef string) {
  return string == nullptr ? std::string_view{} : std::string_view(string->chars(), static_cast<std::size_t>(string->length));
}

// ---- UUIDs

inline CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  CFUUID* uuid = detail::create_object<CFUUID>(kCFUUIDTypeID, 0);
  if (uuid != nullptr) uuid->uuid = bytes;
  return uuid;
}
inline CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid == nullptr ? CFUUIDBytes{} : uuid->uuid; }

// ---- comparison

// Same type and same contents (bytes of data, text of strings, bytes of UUIDs).
inline Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return a != nullptr;
  CFTypeID type = CFGetTypeID(a);
  if (type == 0 || type != CFGetTypeID(b)) return 0;
  switch (type) {
    case kCFDataTypeID: {
      auto x = static_cast<CFDataRef>(a), y = static_cast<CFDataRef>(b);
      return x->length == y->length && std::memcmp(x->bytes(), y->bytes(), static_cast<std::size_t>(x->length)) == 0;
    }
    case kCFStringTypeID:
      return string_view_of(static_cast<CFStringRef>(a)) == string_view_of(static_cast<CFStringRef>(b));
    case kCFUUIDTypeID:
      return static_cast<CFUUIDRef>(a)->uuid == static_cast<CFUUIDRef>(b)->uuid;
  }
  return 0;
}

// ---- live-object counters

// Objects of `type` that this module created and that are still alive.
inline std::int64_t live_objects(CFTypeID type) {
  return type < kCFTypeIDCount ? module_counters().live[type].load(std::memory_order_relaxed) : 0;
}
// The counters of the module that created `ref` (null for null); they outlive the object.
inline const LiveCounters* creator_counters(CFTypeRef ref) {
  return CFGetTypeID(ref) == 0 ? nullptr : static_cast<const CFObject*>(ref)->counters;
}
inline std::int64_t live_objects(const LiveCounters& counters, CFTypeID type) {
  return type < kCFTypeIDCount ? counters.live[type].load(std::memory_order_relaxed) : 0;
}

}  // namespace platform::cf
