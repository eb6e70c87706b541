// Records of the Thunderstore API answers and their readers: lenient about
// missing and null values, strict about types, unknown keys skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"

namespace vorda {

struct Category {
    std::string id;  // a JSON string or integer, held as text
    std::string name;
    std::string slug;
    bool operator==(const Category&) const = default;
};

struct Section {
    std::string uuid;
    std::string name;
    std::string slug;
};

// The categories of a listed package, read-only. A listing repeats the same
// few lists in every package: equal lists read through one pool share one
// copy, so keeping them costs a pointer per package.
class CategoryList {
public:
    CategoryList() = default;
    explicit CategoryList(std::vector<Category> list);

    const std::vector<Category>& items() const;
    size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    std::vector<Category>::const_iterator begin() const { return items().begin(); }
    std::vector<Category>::const_iterator end() const { return items().end(); }
    const Category& operator[](size_t i) const { return items()[i]; }
    bool operator==(const CategoryList& o) const { return items() == o.items(); }
    // Whether both hold the very same copy.
    bool shares_with(const CategoryList& o) const { return list_ == o.list_; }

private:
    friend class CategoryListPool;
    std::shared_ptr<const std::vector<Category>> list_;
};

// Hands out one shared copy per distinct list, for the packages of one answer.
class CategoryListPool {
public:
    CategoryList intern(std::vector<Category> list);

private:
    std::vector<CategoryList> lists_;
};

struct ListItem {
    std::string namespace_;
    std::string name;
    std::string description;
    std::string icon_url;
    uint64_t download_count = 0;
    uint64_t rating_count = 0;
    uint64_t size = 0;
    std::string last_updated;
    bool is_deprecated = false;
    bool is_nsfw = false;
    bool is_pinned = false;
    CategoryList categories;
    bool operator==(const ListItem&) const = default;
};

struct PackageDetail {
    std::string namespace_;
    std::string name;
    std::string description;
    std::string icon_url;
    std::string latest_version_number;
    std::string website_url;
    uint64_t download_count = 0;
    uint64_t rating_count = 0;
    uint64_t dependency_count = 0;
    uint64_t size = 0;
    bool is_deprecated = false;
    std::vector<Category> categories;
};

struct VersionInfo {
    std::string version_number;
    std::string datetime_created;
    uint64_t download_count = 0;
};

struct VersionMeta {
    std::string namespace_;
    std::string name;
    std::string version_number;
    std::vector<std::string> dependencies;
    std::string description;
    bool is_active = false;
};

// Element readers (object or array form).
Result<ListItem> read_list_item(const JsonValue& v);
// The same, its categories shared through the pool.
Result<ListItem> read_pooled_list_item(const JsonValue& v, CategoryListPool& pool);
Result<PackageDetail> read_package_detail(const JsonValue& v);
Result<VersionInfo> read_version_info(const JsonValue& v);
Result<VersionMeta> read_version_meta(const JsonValue& v);
Result<Category> read_category(const JsonValue& v);
Result<Section> read_section(const JsonValue& v);

// Whole-answer readers: exactly one JSON document, white space after it.
Result<VersionMeta> parse_version_meta_json(std::string_view body);
Result<PackageDetail> parse_package_detail_json(std::string_view body);
// A JSON array of versions, in answer order.
Result<std::vector<VersionInfo>> parse_ts_versions_json(std::string_view body);

// ---- Shared record-reading machinery (also used by the answer envelopes) ----

// One field of a record: its JSON key, whether it must be present, and how
// its value is read. read(nullptr) applies the default of a missing field.
struct RecordField {
    std::string_view key;
    bool required = false;
    std::function<Status(const JsonValue*)> read;
};

// Reads an object (keys in answer order, unknown keys skipped, known keys
// once) or an array of the fields' values in field order into the fields.
Status read_record(const JsonValue& v, std::string_view struct_name, std::vector<RecordField>& fields);

// A list of records; null fails unless null_as_empty.
template <typename T, typename F>
Status read_record_list(const JsonValue& v, std::vector<T>& out, F&& read_one, bool null_as_empty) {
    out.clear();
    if (v.is_null() && null_as_empty) return {};
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    out.reserve(v.items.size());
    for (const JsonValue& item : v.items) {
        auto r = read_one(item);
        if (!r.ok()) return std::move(r).error();
        out.push_back(std::move(r).value());
    }
    return {};
}

// Field kinds.
RecordField text_field(std::string_view key, std::string& out, bool required);
RecordField text_or_empty_field(std::string_view key, std::string& out);  // null gives ""
RecordField count_field(std::string_view key, uint64_t& out);              // null gives 0
RecordField flag_field(std::string_view key, bool& out);
RecordField text_list_field(std::string_view key, std::vector<std::string>& out);
RecordField categories_field(std::string_view key, std::vector<Category>& out);  // null gives []

// Parses one whole document and hands its root to read.
template <typename T, typename F>
Result<T> parse_whole_json(std::string_view body, F&& read) {
    auto doc = parse_json_document(body);
    if (!doc.ok()) return std::move(doc).error();
    return read(doc.value());
}

}  // namespace vorda
