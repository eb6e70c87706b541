/*
 * Maps parsed JSON onto the record types by tables of fields. Each reader makes a local record and
 * a vector of RecordField entries whose callbacks write into it; read_record walks the JSON and
 * calls them, passing a null pointer for an absent optional field so that the callback sets its
 * default. The callbacks hold references, so the record has to outlive the use of the vector. An
 * error ends the reader at once and the half-filled record is dropped. The parse functions run the
 * same readers on a whole body of text.
 */
#include "ts/records.hpp"

#include <limits>

#include <fmt/format.h>

namespace vorda {

// Accepts a record in two forms: an object matched by key, or an array matched by position. The
// order of the entries in fields is therefore part of the format, and inserting one in the middle
// shifts the meaning of array input.
Status read_record(const JsonValue& v, std::string_view struct_name, std::vector<RecordField>& fields) {
    if (v.is_object()) {
        // A repeated known key fails the record whatever its values are.
        std::vector<bool> seen(fields.size(), false);
        std::vector<const JsonValue*> slot(fields.size(), nullptr);
        for (const auto& [key, value] : v.members) {
            size_t i = 0;
            while (i < fields.size() && fields[i].key != key) ++i;
            // Unknown keys are ignored, even when they repeat.
            if (i == fields.size()) continue;
            if (seen[i]) return json_error_at(fmt::format("duplicate field `{}`", key), value);
            seen[i] = true;
            slot[i] = &value;
        }
        // Values are read in the document's order, not the table's, so with several bad values the
        // first one in the text is reported. slot holds addresses into v.members, so comparing
        // pointers finds the field a value belongs to.
        for (const auto& [key, value] : v.members) {
            for (size_t i = 0; i < fields.size(); ++i)
                if (slot[i] == &value) VORDA_TRY(fields[i].read(&value));
        }
        // Absence is judged last, so a bad value is reported ahead of a missing required key. A
        // key with the value null counts as present, and its callback decides about it.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (seen[i]) continue;
            if (fields[i].required) return json_error_at(fmt::format("missing field `{}`", fields[i].key), v);
            VORDA_TRY(fields[i].read(nullptr));
        }
        return {};
    }
    if (v.is_array()) {
        const size_t n = v.items.size();
        auto length_error = [&] {
            return json_error_at(
                fmt::format("invalid length {}, expected struct {} with {} elements", n, struct_name, fields.size()), v);
        };
        if (n > fields.size()) return length_error();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i < n) {
                VORDA_TRY(fields[i].read(&v.items[i]));
            } else {
                // A short array passes if what it lacks is optional: for Category, ["5"] gives id
                // "5" with empty name and slug, while [] fails with "invalid length 0, expected
                // struct Category with 3 elements".
                if (fields[i].required) return length_error();
                VORDA_TRY(fields[i].read(nullptr));
            }
        }
        return {};
    }
    return json_invalid_type(v, fmt::format("struct {}", struct_name));
}

// Null is not taken as absent here but handed to json_as_string; text_or_empty_field is the
// variant that turns null into empty text.
RecordField text_field(std::string_view key, std::string& out, bool required) {
    return {key, required, [&out](const JsonValue* v) -> Status {
                if (!v) {
                    out.clear();
                    return {};
                }
                auto s = json_as_string(*v);
                if (!s.ok()) return std::move(s).error();
                out = std::move(s).value();
                return {};
            }};
}

RecordField text_or_empty_field(std::string_view key, std::string& out) {
    return {key, false, [&out](const JsonValue* v) -> Status {
                if (!v || v->is_null()) {
                    out.clear();
                    return {};
                }
                auto s = json_as_string(*v);
                if (!s.ok()) return std::move(s).error();
                out = std::move(s).value();
                return {};
            }};
}

RecordField count_field(std::string_view key, uint64_t& out) {
    return {key, false, [&out](const JsonValue* v) -> Status {
                if (!v || v->is_null()) {
                    out = 0;
                    return {};
                }
                if (v->kind != JsonValue::Kind::UInt) {
                    if (v->kind == JsonValue::Kind::Int)
                        return json_error_at(fmt::format("invalid value: integer `{}`, expected u64", v->int_value), *v);
                    return json_invalid_type(*v, "u64");
                }
                out = v->uint_value;
                return {};
            }};
}

RecordField flag_field(std::string_view key, bool& out) {
    return {key, false, [&out](const JsonValue* v) -> Status {
                if (!v) {
                    out = false;
                    return {};
                }
                // Null is refused here, unlike in count_field: only an absent key gives false.
                if (v->kind != JsonValue::Kind::Bool) return json_invalid_type(*v, "a boolean");
                out = v->boolean;
                return {};
            }};
}

RecordField text_list_field(std::string_view key, std::vector<std::string>& out) {
    return {key, false, [&out](const JsonValue* v) -> Status {
                // Emptied first, so an absent key gives an empty list and the items below never
                // join older ones. Null is not an array and is refused.
                out.clear();
                if (!v) return {};
                if (!v->is_array()) return json_invalid_type(*v, "a sequence");
                for (const JsonValue& item : v->items) {
                    if (!item.is_string()) return json_invalid_type(item, "a string");
                    out.push_back(item.string);
                }
                return {};
            }};
}

RecordField categories_field(std::string_view key, std::vector<Category>& out) {
    return {key, false, [&out](const JsonValue* v) -> Status {
                out.clear();
                if (!v) return {};
                return read_record_list(*v, out, read_category, true);
            }};
}

namespace {

// Takes an id as text or integer and stores text, so 5 and "5" both become "5". The field is
// required, so read_record never calls it with a null pointer and v is used without a test.
RecordField id_field(std::string_view key, std::string& out) {
    return {key, true, [&out](const JsonValue* v) -> Status {
                auto fail = [&] { return json_error_at("data did not match any variant of untagged enum Id", *v); };
                switch (v->kind) {
                    case JsonValue::Kind::String: out = v->string; return {};
                    case JsonValue::Kind::Int: out = std::to_string(v->int_value); return {};
                    case JsonValue::Kind::UInt:
                        // An integer id must fit a signed 64-bit integer: 9223372036854775807
                        // passes, 9223372036854775808 does not.
                        if (v->uint_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail();
                        out = std::to_string(v->uint_value);
                        return {};
                    default: return fail();
                }
            }};
}

}  // namespace

Result<Category> read_category(const JsonValue& v) {
    Category c;
    std::vector<RecordField> f{id_field("id", c.id), text_or_empty_field("name", c.name),
                               text_or_empty_field("slug", c.slug)};
    VORDA_TRY(read_record(v, "Category", f));
    return c;
}

Result<Section> read_section(const JsonValue& v) {
    Section s;
    std::vector<RecordField> f{text_field("uuid", s.uuid, true), text_field("name", s.name, true),
                               text_field("slug", s.slug, false)};
    VORDA_TRY(read_record(v, "Section", f));
    return s;
}

CategoryList::CategoryList(std::vector<Category> list)
    : list_(std::make_shared<const std::vector<Category>>(std::move(list))) {}

// A list may hold no vector at all; one static empty vector then stands in, so the returned
// reference stays valid after the call.
const std::vector<Category>& CategoryList::items() const {
    static const std::vector<Category> none;
    return list_ ? *list_ : none;
}

// Returns a list that shares storage with an equal one seen before; equal means the same
// categories in the same order. Empty lists take no place in the pool.
CategoryList CategoryListPool::intern(std::vector<Category> list) {
    if (list.empty()) return CategoryList();
    // A listing page holds a few distinct lists: a walk over them is enough,
    // and an answer with very many keeps the rest unshared.
    constexpr size_t kMaxShared = 64;
    for (const CategoryList& known : lists_)
        if (known.items() == list) return known;
    // Tested after the search, so a full pool still shares the lists it knows.
    if (lists_.size() >= kMaxShared) return CategoryList(std::move(list));
    lists_.push_back(CategoryList(std::move(list)));
    return lists_.back();
}

Result<ListItem> read_list_item(const JsonValue& v) {
    CategoryListPool pool;
    // The pool ends with this call, but the item's list has its own share in the vector and stays
    // valid.
    return read_pooled_list_item(v, pool);
}

Result<ListItem> read_pooled_list_item(const JsonValue& v, CategoryListPool& pool) {
    ListItem it;
    std::vector<Category> categories;
    std::vector<RecordField> f{
        text_field("namespace", it.namespace_, true),   text_field("name", it.name, true),
        text_or_empty_field("description", it.description), text_or_empty_field("icon_url", it.icon_url),
        count_field("download_count", it.download_count),    count_field("rating_count", it.rating_count),
        count_field("size", it.size),                        text_or_empty_field("last_updated", it.last_updated),
        flag_field("is_deprecated", it.is_deprecated),       flag_field("is_nsfw", it.is_nsfw),
        flag_field("is_pinned", it.is_pinned),               categories_field("categories", categories)};
    VORDA_TRY(read_record(v, "ListItem", f));
    // Interned only after the whole record was read, so an item that fails leaves nothing in the
    // pool.
    it.categories = pool.intern(std::move(categories));
    return it;
}

Result<PackageDetail> read_package_detail(const JsonValue& v) {
    PackageDetail d;
    std::vector<RecordField> f{
        text_field("namespace", d.namespace_, true),
        text_field("name", d.name, true),
        text_or_empty_field("description", d.description),
        text_or_empty_field("icon_url", d.icon_url),
        text_or_empty_field("latest_version_number", d.latest_version_number),
        text_or_empty_field("website_url", d.website_url),
        count_field("download_count", d.download_count),
        count_field("rating_count", d.rating_count),
        count_field("dependency_count", d.dependency_count),
        count_field("size", d.size),
        flag_field("is_deprecated", d.is_deprecated),
        categories_field("categories", d.categories)};
    VORDA_TRY(read_record(v, "PackageDetail", f));
    return d;
}

Result<VersionInfo> read_version_info(const JsonValue& v) {
    VersionInfo i;
    std::vector<RecordField> f{text_field("version_number", i.version_number, true),
                               text_or_empty_field("datetime_created", i.datetime_created),
                               count_field("download_count", i.download_count)};
    VORDA_TRY(read_record(v, "VersionInfo", f));
    return i;
}

Result<VersionMeta> read_version_meta(const JsonValue& v) {
    VersionMeta m;
    // A reply without is_active reads as false, and one without dependencies as an empty list;
    // only the three leading fields must be there.
    std::vector<RecordField> f{text_field("namespace", m.namespace_, true),
                               text_field("name", m.name, true),
                               text_field("version_number", m.version_number, true),
                               text_list_field("dependencies", m.dependencies),
                               text_or_empty_field("description", m.description),
                               flag_field("is_active", m.is_active)};
    VORDA_TRY(read_record(v, "VersionMeta", f));
    return m;
}

Result<VersionMeta> parse_version_meta_json(std::string_view body) {
    return parse_whole_json<VersionMeta>(body, read_version_meta);
}

Result<PackageDetail> parse_package_detail_json(std::string_view body) {
    return parse_whole_json<PackageDetail>(body, read_package_detail);
}

Result<std::vector<VersionInfo>> parse_ts_versions_json(std::string_view body) {
    // The lambda fits read_record_list, which fills a vector handed to it, to parse_whole_json,
    // which is given a function returning a Result.
    return parse_whole_json<std::vector<VersionInfo>>(body, [](const JsonValue& v) -> Result<std::vector<VersionInfo>> {
        std::vector<VersionInfo> out;
        VORDA_TRY(read_record_list(v, out, read_version_info, false));
        return out;
    });
}

}  // namespace vorda
