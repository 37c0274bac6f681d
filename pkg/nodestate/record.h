// Record declarations: every record of this package lists its JSON fields once, as
// key, member and omission rule in key order (a specialisation of Schema). That one
// list drives the canonical encoder, the decoder of probe results and equality, so
// writing and reading a record cannot drift apart. For this package and its tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"

namespace kelpo::nodestate::record {

// kNever: always written. kWhenEmpty: left out when the string or list is empty, the
// boolean false, the number zero or the optional record absent.
enum class Omit { kNever, kWhenEmpty };

template <class R, class T, Omit O>
struct Field {
  using Record = R;
  using Type = T;
  static constexpr Omit kOmit = O;
  std::string_view key;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T, Omit::kNever> always(std::string_view key, T R::*member) {
  return {key, member};
}
template <class R, class T>
constexpr Field<R, T, Omit::kWhenEmpty> omitEmpty(std::string_view key, T R::*member) {
  return {key, member};
}

// Schema<R> is specialised once per record, beside the record's other code:
//   template <> struct Schema<AptPackage> {
//     static constexpr auto fields = std::make_tuple(always("name", &AptPackage::Name), ...);
//   };
template <class R>
struct Schema;

template <class R>
concept Declared = requires {
  Schema<R>::fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// --- emptiness

inline bool isEmpty(const std::string& v) { return v.empty(); }
inline bool isEmpty(std::string_view v) { return v.empty(); }
inline bool isEmpty(bool v) { return !v; }
inline bool isEmpty(int v) { return v == 0; }
inline bool isEmpty(int64_t v) { return v == 0; }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

// --- writing

inline void write(core::JsonWriter& w, const std::string& v) { w.String(v); }
inline void write(core::JsonWriter& w, std::string_view v) { w.String(v); }
inline void write(core::JsonWriter& w, bool v) { w.Bool(v); }
inline void write(core::JsonWriter& w, int v) { w.Int(v); }
inline void write(core::JsonWriter& w, int64_t v) { w.Int(v); }
template <Declared R>
void write(core::JsonWriter& w, const R& r);
template <class T>
void write(core::JsonWriter& w, const std::vector<T>& v);

template <class T>
void write(core::JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) write(w, e);
  w.EndArray();
}

template <class F>
void writeField(core::JsonWriter& w, const typename F::Record& r, const F& f) {
  const auto& v = r.*(f.member);
  // An absent record has no JSON form: no document holds null.
  static_assert(!IsOptional<typename F::Type>::value || F::kOmit == Omit::kWhenEmpty,
                "an optional field must be omitted when absent");
  if constexpr (F::kOmit == Omit::kWhenEmpty) {
    if (isEmpty(v)) return;
  }
  w.Key(f.key);
  if constexpr (IsOptional<typename F::Type>::value) {
    write(w, *v);
  } else {
    write(w, v);
  }
}

template <Declared R>
void write(core::JsonWriter& w, const R& r) {
  w.BeginObject();
  std::apply([&](const auto&... f) { (writeField(w, r, f), ...); }, Schema<R>::fields);
  w.EndObject();
}

// canonicalJSON is the compact text of a record or a list of records, keys in
// declared order, with the omission rules and the escapes of core::JsonWriter.
template <class T>
std::string canonicalJSON(const T& v) {
  core::JsonWriter w;
  write(w, v);
  return w.Take();
}

// --- reading
//
// A JSON null, like a missing key, leaves the field as it is (empty, zero, false or
// absent); a key the record does not declare is ignored. Any other mismatch fails
// with the path of the value, as in "devices[1].size_bytes: expected an integer,
// got string".

inline core::Error typeError(const std::string& path, std::string_view want,
                             const nlohmann::json& j) {
  return core::Errorf("{}: expected {}, got {}", path.empty() ? "document" : path, want,
                      j.type_name());
}

template <class Int>
core::Status readInt(const nlohmann::json& j, Int& out, const std::string& path) {
  if (!j.is_number_integer()) return core::Fail(typeError(path, "an integer", j));
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return core::Fail(core::Errorf("{}: {} does not fit", path, u));
    }
    out = static_cast<Int>(u);
    return {};
  }
  auto s = j.get<int64_t>();
  if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max()) {
    return core::Fail(core::Errorf("{}: {} does not fit", path, s));
  }
  out = static_cast<Int>(s);
  return {};
}

inline core::Status read(const nlohmann::json& j, std::string& out, const std::string& path) {
  if (!j.is_string()) return core::Fail(typeError(path, "a string", j));
  out = j.get_ref<const std::string&>();
  return {};
}
inline core::Status read(const nlohmann::json& j, bool& out, const std::string& path) {
  if (!j.is_boolean()) return core::Fail(typeError(path, "a boolean", j));
  out = j.get<bool>();
  return {};
}
inline core::Status read(const nlohmann::json& j, int& out, const std::string& path) {
  return readInt(j, out, path);
}
inline core::Status read(const nlohmann::json& j, int64_t& out, const std::string& path) {
  return readInt(j, out, path);
}
template <Declared R>
core::Status read(const nlohmann::json& j, R& out, const std::string& path);
template <class T>
core::Status read(const nlohmann::json& j, std::vector<T>& out, const std::string& path);
template <class T>
core::Status read(const nlohmann::json& j, std::optional<T>& out, const std::string& path);

template <class T>
core::Status read(const nlohmann::json& j, std::vector<T>& out, const std::string& path) {
  if (!j.is_array()) return core::Fail(typeError(path, "an array", j));
  out.clear();
  out.resize(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (j[i].is_null()) continue;
    KELPO_RETURN_IF_ERROR(read(j[i], out[i], path + "[" + std::to_string(i) + "]"));
  }
  return {};
}

template <class T>
core::Status read(const nlohmann::json& j, std::optional<T>& out, const std::string& path) {
  out.emplace();
  return read(j, *out, path);
}

template <class F>
core::Status readField(const nlohmann::json& obj, typename F::Record& r, const F& f,
                       const std::string& path) {
  auto it = obj.find(f.key);
  if (it == obj.end() || it->is_null()) return {};
  std::string where = path.empty() ? std::string(f.key) : path + "." + std::string(f.key);
  return read(*it, r.*(f.member), where);
}

template <Declared R>
core::Status read(const nlohmann::json& j, R& out, const std::string& path) {
  if (!j.is_object()) return core::Fail(typeError(path, "an object", j));
  core::Status st;
  std::apply(
      [&](const auto&... f) { (void)((st = readField(j, out, f, path), st.has_value()) && ...); },
      Schema<R>::fields);
  return st;
}

// fromJSON decodes a whole text into a fresh record. A text that is not JSON fails
// with the parser's message (without its library prefix).
template <Declared R>
core::Result<R> fromJSON(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return core::Fail(core::Error(std::string(what)));
  }
  R out;
  if (doc.is_null()) return out;
  KELPO_RETURN_IF_ERROR(read(doc, out, ""));
  return out;
}

// --- sorting

// sortedCopy copies v in ascending order of key(element), a text compared byte-wise;
// equal keys come in no defined order. Sorting indices, then copying each element once
// into place, spares moving whole records around.
template <class T, class Key>
std::vector<T> sortedCopy(const std::vector<T>& v, Key key) {
  std::vector<size_t> order(v.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(v[a]) < key(v[b]); });
  std::vector<T> out;
  out.reserve(v.size());
  for (size_t i : order) out.push_back(v[i]);
  return out;
}

// isSortedBy tells whether v is already in ascending order of key(element), as the
// probes mostly deliver their lists.
template <class T, class Key>
bool isSortedBy(const std::vector<T>& v, Key key) {
  return std::is_sorted(v.begin(), v.end(),
                        [&](const T& a, const T& b) { return key(a) < key(b); });
}

// inOrder gives pointers to v's elements in ascending order of key(element), as
// sortedCopy would order them, without copying an element; it sorts only when v is
// out of order.
template <class T, class Key>
std::vector<const T*> inOrder(const std::vector<T>& v, Key key) {
  std::vector<const T*> out;
  out.reserve(v.size());
  for (const T& e : v) out.push_back(&e);
  if (!isSortedBy(v, key)) {
    std::sort(out.begin(), out.end(), [&](const T* a, const T* b) { return key(*a) < key(*b); });
  }
  return out;
}

// sortInPlace sorts v by key(element) as sortedCopy does.
template <class T, class Key>
void sortInPlace(std::vector<T>& v, Key key) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// canonicalJSONSorted is the canonical JSON of doc with its one list (doc.*list) in
// ascending order of key(element). The document is copied only when that list is out of
// order.
template <class Doc, class T, class Key>
std::string canonicalJSONSorted(const Doc& doc, std::vector<T> Doc::*list, Key key) {
  if (isSortedBy(doc.*list, key)) return canonicalJSON(doc);
  Doc copy = doc;
  sortInPlace(copy.*list, key);
  return canonicalJSON(copy);
}

// --- equality

// equal compares every declared field, for records whose base (State) has no
// comparison of its own.
template <Declared R>
bool equal(const R& a, const R& b) {
  return std::apply([&](const auto&... f) { return ((a.*(f.member) == b.*(f.member)) && ...); },
                    Schema<R>::fields);
}

}  // namespace kelpo::nodestate::record
