#include "datautil/JsonDocument.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "datautil/JsonCharset.h"
#include "datautil/JsonPath.h"
#include "datautil/JsonText.h"

namespace varnock::datautil {

namespace {

using Json = nlohmann::ordered_json;
using Steps = std::vector<JsonPathStep>;

// Writing far past an array's end would make the script fill the gap with holes; a gap wider
// than this is taken for a mistake and changes nothing.
constexpr size_t kMaxArrayGap = 65536;

std::string ToUtf8(std::string_view text) {
    return JsonUtf8FromText(text);
}

std::string ToProgramText(std::string_view utf8) {
    return JsonTextFromUtf8(utf8);
}

// How the reference to a value is built from a path: "[" lets a path such as "[0]" follow the
// root directly; the dot rule always puts a "." after the root, so such a path names nothing.
enum class Rule { Bracket, Dot };
enum class EmptyPath { Root, Invalid };

std::optional<Steps> StepsOf(std::string_view path, Rule rule, EmptyPath empty) {
    if (path.empty()) {
        return empty == EmptyPath::Root ? std::optional<Steps>(Steps{}) : std::nullopt;
    }
    return ParseJsonPath(
        ToUtf8(path), rule == Rule::Bracket ? JsonPathStart::NameOrBracket : JsonPathStart::Name);
}

// Where a path led: to a value, to nothing (the script's undefined), or to an error (a member
// read on undefined or null, or a path outside the syntax).
enum class Reach { Value, Undefined, Error };

struct Target {
    Reach reach = Reach::Error;
    Json* value = nullptr;
};

Json* Child(Json& parent, const JsonPathStep& step) {
    if (auto* members = parent.get_ptr<Json::object_t*>()) {
        auto found = members->find(step.name);
        return found == members->end() ? nullptr : &found->second;
    }
    if (auto* items = parent.get_ptr<Json::array_t*>()) {
        return step.index && *step.index < items->size() ? &(*items)[*step.index] : nullptr;
    }
    return nullptr;  // members of strings, numbers and booleans read as undefined
}

// The root holds a discarded value while it is undefined (after an empty Parse).
Target Follow(Json& root, std::span<const JsonPathStep> steps) {
    if (root.is_discarded()) {
        return {steps.empty() ? Reach::Undefined : Reach::Error, nullptr};
    }
    Json* current = &root;
    for (const JsonPathStep& step : steps) {
        if (current == nullptr || current->is_null()) {
            return {Reach::Error, nullptr};
        }
        current = Child(*current, step);
    }
    return current == nullptr ? Target{Reach::Undefined, nullptr} : Target{Reach::Value, current};
}

// Assigns at the path as the script does: under an object the member is replaced in its place
// or added at the end; in an array an index past the end grows it with nulls; a parent that
// does not exist, or is not an object or array, leaves everything unchanged.
bool Assign(Json& root, const Steps& steps, Json&& value) {
    if (steps.empty() || static_cast<int>(steps.size()) + JsonDepth(value) > kJsonMaxDepth) {
        return false;
    }
    Target parent = Follow(root, std::span(steps).first(steps.size() - 1));
    if (parent.reach != Reach::Value) {
        return false;
    }
    const JsonPathStep& last = steps.back();
    if (auto* members = parent.value->get_ptr<Json::object_t*>()) {
        (*members)[last.name] = std::move(value);
        return true;
    }
    auto* items = parent.value->get_ptr<Json::array_t*>();
    if (items == nullptr || !last.index) {
        return false;  // a name on an array is no element: nothing visible changes
    }
    const size_t index = *last.index;
    if (index < items->size()) {
        (*items)[index] = std::move(value);
        return true;
    }
    if (index - items->size() > kMaxArrayGap) {
        return false;
    }
    items->resize(index);
    items->push_back(std::move(value));
    return true;
}

// A number read from a value: numbers as they are, booleans as 1 and 0, a string only when it
// is all a decimal number; anything else 0.
double NumberOf(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (!value.is_string()) {
        return 0;
    }
    std::string_view text = value.get_ref<const std::string&>();
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return 0;
    }
    text = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
    if (!(text.front() == '-' || text.front() == '.' ||
          (text.front() >= '0' && text.front() <= '9'))) {
        return 0;  // from_chars would take "inf" and "nan"
    }
    double number = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), number);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return 0;
    }
    return number;
}

int TruncatedInt(double number) {
    if (std::isnan(number)) {
        return 0;
    }
    const double clamped =
        std::clamp(std::trunc(number), static_cast<double>(std::numeric_limits<int>::min()),
                   static_cast<double>(std::numeric_limits<int>::max()));
    return static_cast<int>(clamped);
}

// The C format "%.13g", without the locale's decimal separator.
std::string Format13g(double number) {
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 13);
    return std::string(buffer, result.ptr);
}

std::string TextOf(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return ToProgramText(value.get_ref<const std::string&>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return Format13g(NumberOf(value));
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::object:
        case Json::value_t::array:
            return ToProgramText(WriteJsonText(value));
        default:
            return {};
    }
}

// What a value becomes when it is written as JSON and read back by Parse: a string goes
// through the single-string rule (blank content is undefined, which writes nothing), a
// non-finite number is written as null.
Json DocumentCopy(const Json& value) {
    if (value.is_string()) {
        return EvalJsonString(value.get_ref<const std::string&>()).value_or(Json(nullptr));
    }
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        return Json(nullptr);
    }
    return value;
}

// A tree is released leaf first, so that dropping a large one never needs memory.
std::shared_ptr<Json> NewTree(Json value) {
    return std::shared_ptr<Json>(new Json(std::move(value)), [](Json* tree) {
        ReleaseJsonTree(*tree);
        delete tree;
    });
}

}  // namespace

JsonDocument::JsonDocument() {
    Initialise();
}

JsonDocument::JsonDocument(std::shared_ptr<Json> root) : m_root(std::move(root)) {}

JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&& other) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept = default;

JsonDocument JsonDocument::Clone() const {
    return JsonDocument(m_root);
}

void JsonDocument::Initialise() {
    m_root = NewTree(Json::object());
}

bool JsonDocument::Parse(std::string_view text) {
    if (!m_root) {
        return false;
    }
    // Without memory for even an empty tree the document stays as it was.
    std::shared_ptr<Json> fresh;
    try {
        fresh = NewTree(nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_root = std::move(fresh);
    if (text.size() > kJsonMaxTextSize) {
        return false;
    }
    // Running out of memory reads as malformed text: the root stays null.
    try {
        const std::string utf8 = ToUtf8(text);
        // eval of nothing but blanks gives undefined, as does a string holding only blanks.
        if (IsScriptBlank(utf8)) {
            *m_root = Json(Json::value_t::discarded);
            return false;
        }
        if (std::optional<Json> value = EvalJsonText(utf8)) {
            *m_root = std::move(*value);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !m_root->is_null() && !m_root->is_discarded();
}

std::string JsonDocument::ToText() const {
    return m_root ? ToProgramText(WriteJsonText(*m_root)) : std::string();
}

void JsonDocument::SetValue(std::string_view path, std::string& value, bool isJson) {
    if (isJson && value.empty()) {
        value = "{}";
    }
    std::optional<Steps> steps = StepsOf(path, Rule::Bracket, EmptyPath::Invalid);
    if (!m_root || !steps) {
        return;
    }
    if (!isJson) {
        // Stored as given: a backslash stays a backslash and ToText escapes it as JSON does.
        Assign(*m_root, *steps, Json(ToUtf8(value)));
    } else if (std::optional<Json> parsed = EvalJsonText(ToUtf8(value));
               parsed && !parsed->is_discarded()) {
        Assign(*m_root, *steps, std::move(*parsed));
    }
}

void JsonDocument::SetJson(std::string_view path, std::string_view jsonText) {
    std::optional<Steps> steps = StepsOf(path, Rule::Dot, EmptyPath::Invalid);
    if (!m_root || !steps) {
        return;
    }
    // An undefined value cannot be held in the tree; the member stays as it was.
    if (std::optional<Json> parsed = EvalJsonText(ToUtf8(jsonText));
        parsed && !parsed->is_discarded()) {
        Assign(*m_root, *steps, std::move(*parsed));
    }
}

void JsonDocument::SetNumber(std::string_view path, double number) {
    std::optional<Steps> steps = StepsOf(path, Rule::Dot, EmptyPath::Invalid);
    // The script reads back the "%.13g" text, so the number keeps 13 significant digits; a
    // non-finite number writes a name the script does not know, and nothing changes.
    if (!m_root || !steps || !std::isfinite(number)) {
        return;
    }
    const std::string text = Format13g(number);
    double rounded = 0;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    Assign(*m_root, *steps, Json(rounded));
}

double JsonDocument::GetNumber(std::string_view path) const {
    std::optional<Steps> steps = StepsOf(path, Rule::Dot, EmptyPath::Invalid);
    if (!m_root || !steps) {
        return 0;
    }
    Target target = Follow(*m_root, *steps);
    return target.reach == Reach::Value ? NumberOf(*target.value) : 0;
}

std::string JsonDocument::GetJson(std::string_view path) const {
    std::optional<Steps> steps = StepsOf(path, Rule::Dot, EmptyPath::Invalid);
    if (!m_root || !steps) {
        return {};
    }
    Target target = Follow(*m_root, *steps);
    return target.reach == Reach::Value ? ToProgramText(WriteJsonText(*target.value))
                                        : std::string();
}

std::string JsonDocument::GetText(std::string_view path, bool asJson) const {
    std::optional<Steps> steps = StepsOf(path, Rule::Bracket, EmptyPath::Invalid);
    if (!m_root || !steps) {
        return {};
    }
    Target target = Follow(*m_root, *steps);
    if (target.reach != Reach::Value) {
        return {};
    }
    return asJson ? ToProgramText(WriteJsonText(*target.value)) : TextOf(*target.value);
}

JsonDocument JsonDocument::GetDocument(std::string_view path) const {
    JsonDocument copy;
    *copy.m_root = Json(Json::value_t::discarded);
    std::optional<Steps> steps = StepsOf(path, Rule::Bracket, EmptyPath::Invalid);
    if (m_root && steps) {
        Target target = Follow(*m_root, *steps);
        if (target.reach == Reach::Value) {
            *copy.m_root = DocumentCopy(*target.value);
        }
    }
    return copy;
}

int JsonDocument::Count(std::string_view path) const {
    std::optional<Steps> steps = StepsOf(path, Rule::Bracket, EmptyPath::Root);
    if (!m_root || !steps) {
        return 0;
    }
    Target target = Follow(*m_root, *steps);
    if (target.reach != Reach::Value) {
        return 0;
    }
    if (const auto* items = target.value->get_ptr<const Json::array_t*>()) {
        return TruncatedInt(static_cast<double>(items->size()));
    }
    if (const auto* members = target.value->get_ptr<const Json::object_t*>()) {
        auto length = members->find("length");
        return length == members->end() ? 0 : TruncatedInt(NumberOf(length->second));
    }
    return 0;
}

void JsonDocument::Append(std::string_view value, std::string_view path, bool isJson) {
    std::optional<Steps> steps = StepsOf(path, Rule::Dot, EmptyPath::Root);
    if (!m_root || !steps) {
        return;
    }
    // Between apostrophes the value was a string literal; as JSON it is read, not evaluated.
    std::optional<Json> item = isJson ? ReadJsonText(ToUtf8(value)) : Json(ToUtf8(value));
    if (!item || static_cast<int>(steps->size()) + 1 + JsonDepth(*item) > kJsonMaxDepth) {
        return;
    }
    Target target = Follow(*m_root, *steps);
    if (target.reach == Reach::Error) {
        return;
    }
    if (target.reach == Reach::Undefined) {
        if (steps->empty()) {
            *m_root = Json::array();
        } else if (!Assign(*m_root, *steps, Json::array())) {
            return;
        }
        target = Follow(*m_root, *steps);
        if (target.reach != Reach::Value) {
            return;
        }
    }
    if (!target.value->is_array()) {
        *target.value = Json::array();
    }
    target.value->push_back(std::move(*item));
}

JsonDocument JsonDocument::GetElementDocument(int index, std::string_view path) const {
    JsonDocument copy;
    *copy.m_root = Json(Json::value_t::discarded);
    std::optional<Steps> steps = StepsOf(path, Rule::Dot, EmptyPath::Root);
    if (m_root && steps) {
        steps->push_back(JsonIndexStep(index));
        Target target = Follow(*m_root, *steps);
        if (target.reach == Reach::Value) {
            *copy.m_root = DocumentCopy(*target.value);
        }
    }
    return copy;
}

std::string JsonDocument::GetElementText(int index, std::string_view path, bool asJson) const {
    std::optional<Steps> steps = StepsOf(path, Rule::Dot, EmptyPath::Root);
    if (!m_root || !steps) {
        return {};
    }
    steps->push_back(JsonIndexStep(index));
    Target target = Follow(*m_root, *steps);
    if (target.reach != Reach::Value) {
        return {};
    }
    return asJson ? ToProgramText(WriteJsonText(*target.value)) : TextOf(*target.value);
}

void JsonDocument::SetElement(int index, std::string_view value, bool isJson) {
    if (!m_root) {
        return;
    }
    std::optional<Json> item = isJson ? ReadJsonText(ToUtf8(value)) : Json(ToUtf8(value));
    if (item) {
        Assign(*m_root, Steps{JsonIndexStep(index)}, std::move(*item));
    }
}

void JsonDocument::RemoveElement(int index) {
    auto* items = m_root ? m_root->get_ptr<Json::array_t*>() : nullptr;
    if (items == nullptr) {
        return;  // only arrays have splice
    }
    // splice counts a negative start from the end.
    const auto size = static_cast<long long>(items->size());
    long long start = index < 0 ? std::max(size + index, 0LL) : index;
    if (start < size) {
        items->erase(items->begin() + start);
    }
}

void JsonDocument::RemoveAt(std::string_view indexedPath) {
    const size_t open = indexedPath.find('[');
    if (open == std::string_view::npos) {
        return;
    }
    const std::string_view parent = indexedPath.substr(0, open);
    const size_t close = indexedPath.find(']', open + 1);
    const std::string_view indexText = close == std::string_view::npos
                                           ? std::string_view()
                                           : indexedPath.substr(open + 1, close - open - 1);
    int index = 0;
    std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);

    JsonDocument parentCopy;
    parentCopy.Parse(GetText(parent, true));
    parentCopy.RemoveElement(index);
    SetJson(parent, parentCopy.ToText());
}

void JsonDocument::Delete(std::string_view path) {
    std::optional<Steps> steps = StepsOf(path, Rule::Bracket, EmptyPath::Invalid);
    if (!m_root || !steps) {
        return;
    }
    Target parent = Follow(*m_root, std::span(*steps).first(steps->size() - 1));
    if (parent.reach != Reach::Value) {
        return;
    }
    const JsonPathStep& last = steps->back();
    if (auto* members = parent.value->get_ptr<Json::object_t*>()) {
        members->erase(last.name);
    } else if (auto* items = parent.value->get_ptr<Json::array_t*>()) {
        // delete leaves a hole, which JSON writes as null.
        if (last.index && *last.index < items->size()) {
            (*items)[*last.index] = nullptr;
        }
    }
}

void JsonDocument::Reset(JsonType type) {
    if (!m_root) {
        return;
    }
    if (type == JsonType::Null || type == JsonType::Object) {
        *m_root = Json::object();
    } else if (type == JsonType::Array) {
        *m_root = Json::array();
    }
}

void JsonDocument::SetRoot(std::string_view value, bool isJson) {
    if (!m_root) {
        return;
    }
    std::optional<Json> root = isJson ? ReadJsonText(ToUtf8(value)) : Json(ToUtf8(value));
    if (root) {
        *m_root = std::move(*root);
    }
}

bool JsonDocument::Exists(std::string_view path) const {
    std::optional<Steps> steps = StepsOf(path, Rule::Dot, EmptyPath::Invalid);
    if (!m_root || !steps) {
        return false;
    }
    Target target = Follow(*m_root, *steps);
    return target.reach == Reach::Value && !target.value->is_null();
}

int JsonDocument::Keys(std::vector<std::string>& names, std::string_view path) const {
    names.clear();
    std::optional<Steps> steps = StepsOf(path, Rule::Bracket, EmptyPath::Root);
    if (!m_root || !steps) {
        return 0;
    }
    Target target = Follow(*m_root, *steps);
    if (target.reach != Reach::Value) {
        return 0;
    }
    if (const auto* members = target.value->get_ptr<const Json::object_t*>()) {
        names.reserve(members->size());
        for (const auto& member : *members) {
            names.push_back(ToProgramText(member.first));
        }
    } else if (const auto* items = target.value->get_ptr<const Json::array_t*>()) {
        names.reserve(items->size());
        for (size_t i = 0; i < items->size(); ++i) {
            names.push_back(std::to_string(i));
        }
    }
    return static_cast<int>(names.size());
}

JsonType JsonDocument::TypeOf(std::string_view path) const {
    std::optional<Steps> steps = StepsOf(path, Rule::Dot, EmptyPath::Root);
    if (!m_root || !steps) {
        return JsonType::Unknown;
    }
    Target target = Follow(*m_root, *steps);
    if (target.reach == Reach::Error) {
        return JsonType::Unknown;
    }
    if (target.reach == Reach::Undefined) {
        return JsonType::Null;
    }
    switch (target.value->type()) {
        case Json::value_t::null:
            return JsonType::Null;
        case Json::value_t::boolean:
            return JsonType::Boolean;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return JsonType::Number;
        case Json::value_t::string:
            return JsonType::String;
        case Json::value_t::array:
            return JsonType::Array;
        case Json::value_t::object:
            return JsonType::Object;
        default:
            return JsonType::Unknown;
    }
}

void JsonDocument::Clear() {
    if (m_root) {
        *m_root = Json::object();
    }
}

std::shared_ptr<Json> JsonDocument::Engine() const {
    return m_root;
}

}  // namespace varnock::datautil
