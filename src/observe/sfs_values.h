// Readers that pull texts, numbers and bytes out of SFS objects with the decoder's rule:
// a missing key or a value of the wrong type gives the empty value, never an error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "sfs/object.h"

namespace ostvald::observe {

// Text as is; BYTE/SHORT/INT/LONG in decimal; anything else (or no object) empty.
std::string scalarString(const sfs::SFSObject* obj, std::string_view key);
std::string firstScalar(const sfs::SFSObject* obj, std::initializer_list<std::string_view> keys);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The value only when it is text.
std::string stringField(const sfs::SFSObject* obj, std::string_view key);
// First key holding an integer (even 0) or a text that reads as a base-10 integer.
int64_t firstNumber(const sfs::SFSObject* obj, std::initializer_list<std::string_view> keys);
inline int64_t firstNumber(const sfs::SFSObject* obj, std::string_view key) { return firstNumber(obj, {key}); }
// (value, present): BOOL as is, integers equal to 1, anything else firstNumber == 1.
std::pair<bool, bool> asBoolField(const sfs::SFSObject* obj, std::string_view key);
const sfs::SFSObject* objectField(const sfs::SFSObject* obj, std::string_view key);
const sfs::SFSArray* arrayField(const sfs::SFSObject* obj, std::string_view key);
bool hasKey(const sfs::SFSObject* obj, std::string_view key);
// BYTE_ARRAY → its bytes; text → its Base64 decoding, or its own bytes when not Base64.
std::optional<base::Bytes> bytesField(const sfs::SFSValue* value);

// Pointer-free spellings for the common case of a present object.
inline std::string scalarString(const sfs::SFSObject& o, std::string_view k) { return scalarString(&o, k); }
inline std::string stringField(const sfs::SFSObject& o, std::string_view k) { return stringField(&o, k); }
inline int64_t firstNumber(const sfs::SFSObject& o, std::string_view k) { return firstNumber(&o, {k}); }

}  // namespace ostvald::observe
