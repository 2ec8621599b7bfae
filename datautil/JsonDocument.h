#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::datautil {

// Kinds of value as TypeOf reports them and Reset takes them; 3 is not used.
enum class JsonType : int {
    Unknown = -1,  // also: the path's parent does not exist
    Null = 0,      // also: the path names nothing
    Boolean = 1,
    Number = 2,
    Object = 4,
    Array = 5,
    String = 6,
};

// One JSON value tree, read and changed through member-access paths written as a script
// writes them: "data.list.vlist[0].author", "data.durl[0]['backup_url'][1]". Texts in and out
// are program text; values are held as UTF-8. A path that names nothing reads as empty ("", 0,
// false) and a change at such a path leaves the document as it was; nothing is reported.
//
// Clone shares the value tree with its source; GetDocument and GetElementDocument return
// independent copies. Parse starts a fresh tree, so a clone made before keeps the old one.
// A document belongs to one thread at a time.
class JsonDocument {
public:
    // The root starts as an empty object.
    JsonDocument();
    ~JsonDocument();
    JsonDocument(JsonDocument&& other) noexcept;
    JsonDocument& operator=(JsonDocument&& other) noexcept;
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    JsonDocument Clone() const;
    // Starts a fresh tree holding an empty object.
    void Initialise();
    // True when the text holds a value other than null. A text that is one JSON string has
    // the string's content read in turn: a number, a boolean or an array becomes the root,
    // anything else leaves the root null. An empty text leaves nothing (ToText gives "").
    bool Parse(std::string_view text);
    std::string ToText() const;

    // Stores value as a string, or with isJson as the JSON it holds (an empty value stands
    // for "{}", and the caller's variable receives "{}").
    void SetValue(std::string_view path, std::string& value, bool isJson = false);
    void SetJson(std::string_view path, std::string_view jsonText);
    void SetNumber(std::string_view path, double number);
    double GetNumber(std::string_view path) const;
    std::string GetJson(std::string_view path) const;
    // A string without quotes, a number written with "%.13g", true or false, an object or
    // array as JSON; "" for null and for a path that names nothing. asJson gives JSON text.
    std::string GetText(std::string_view path, bool asJson = false) const;
    // A copy of the value read back as the text JSON writes it, so a string member holds
    // null unless its content is a number, a boolean or an array.
    JsonDocument GetDocument(std::string_view path) const;
    // An array's length, an object's "length" member, otherwise 0.
    int Count(std::string_view path = {}) const;
    // Pushes onto the array at path; anything else there is replaced by an empty array first.
    void Append(std::string_view value, std::string_view path = {}, bool isJson = false);
    JsonDocument GetElementDocument(int index, std::string_view path = {}) const;
    std::string GetElementText(int index, std::string_view path = {}, bool asJson = false) const;
    void SetElement(int index, std::string_view value, bool isJson = false);
    // Removes one element of a root array; a negative index counts from the end.
    void RemoveElement(int index);
    // Removes the element a path such as "data.list[3]" names, through a copy of its parent.
    void RemoveAt(std::string_view indexedPath);
    void Delete(std::string_view path);
    // Null and Object start an empty object, Array an empty array; other kinds change nothing.
    void Reset(JsonType type);
    void SetRoot(std::string_view value, bool isJson = false);
    bool Exists(std::string_view path) const;
    // Member names in order (an array's indexes); returns how many.
    int Keys(std::vector<std::string>& names, std::string_view path = {}) const;
    JsonType TypeOf(std::string_view path = {}) const;
    void Clear();
    // The shared value tree itself; null for a moved-from document.
    std::shared_ptr<nlohmann::ordered_json> Engine() const;

private:
    explicit JsonDocument(std::shared_ptr<nlohmann::ordered_json> root);

    // Null only when moved from: then reads give empty values and Parse fails.
    std::shared_ptr<nlohmann::ordered_json> m_root;
};

}  // namespace varnock::datautil
