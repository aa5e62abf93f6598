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
std::string ScalarString(const sfs::SfsObject* obj, std::string_view key);
std::string FirstScalar(const sfs::SfsObject* obj, std::initializer_list<std::string_view> keys);
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);
// The value only when it is text.
std::string StringField(const sfs::SfsObject* obj, std::string_view key);
// First key holding an integer (even 0) or a text that reads as a base-10 integer.
int64_t FirstNumber(const sfs::SfsObject* obj, std::initializer_list<std::string_view> keys);
inline int64_t FirstNumber(const sfs::SfsObject* obj, std::string_view key) { return FirstNumber(obj, {key}); }
// (value, present): BOOL as is, integers equal to 1, anything else FirstNumber == 1.
std::pair<bool, bool> AsBoolField(const sfs::SfsObject* obj, std::string_view key);
const sfs::SfsObject* ObjectField(const sfs::SfsObject* obj, std::string_view key);
const sfs::SfsArray* ArrayField(const sfs::SfsObject* obj, std::string_view key);
bool HasKey(const sfs::SfsObject* obj, std::string_view key);
// BYTE_ARRAY → its bytes; text → its Base64 decoding, or its own bytes when not Base64.
std::optional<base::Bytes> BytesField(const sfs::SfsValue* value);

// Pointer-free spellings for the common case of a present object.
inline std::string ScalarString(const sfs::SfsObject& o, std::string_view k) { return ScalarString(&o, k); }
inline std::string StringField(const sfs::SfsObject& o, std::string_view k) { return StringField(&o, k); }
inline int64_t FirstNumber(const sfs::SfsObject& o, std::string_view k) { return FirstNumber(&o, {k}); }

}  // namespace ostvald::observe
