#pragma once
// The two small XML documents through which the Kroll integration passes results: the
// new-prescription reply ("<jsonrx><newrx>" with one row element per drug, the shape the
// Pellwire relay returns too) and the to-do document ("<todoapi><todo .../>"), both
// built as text from name=value lists; and the name=value list itself.
//
// Everything here is stateless and safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// Lines of "name=value", the form in which the Kroll integration passes patients,
// prescribers, drugs and results around. Names compare without regard to letter case; a
// repeated name reads as its first line; a line without "=" is a name with no value.
class TNameValueList {
 public:
  TNameValueList() = default;
  explicit TNameValueList(std::vector<std::string> Lines) : FLines(std::move(Lines)) {}

  const std::vector<std::string>& Lines() const { return FLines; }
  size_t Count() const { return FLines.size(); }
  void Add(std::string Line) { FLines.push_back(std::move(Line)); }

  // The value of the first line named Name; "" when there is none.
  std::string Value(std::string_view Name) const;
  // Replaces the first line named Name in place (it then carries this spelling of the
  // name), appends one when there is none, and removes it when Value is empty.
  void SetValue(std::string_view Name, std::string_view Value);

  // Items joined by ","; an item holding a blank, a control character, "," or a double
  // quote is enclosed in double quotes with inner double quotes doubled.
  std::string CommaText() const;
  // The inverse: items split at commas outside double quotes, quotes removed.
  static TNameValueList FromCommaText(std::string_view Text);

 private:
  std::vector<std::string> FLines;
};

// "&" -> "&amp;", then "<", ">", double quote and (unless EscapeApostrophe is false)
// apostrophe to their entities. Other characters, control characters included, are
// copied unchanged.
std::string XmlEscape(std::string_view Text, bool EscapeApostrophe = true);

// " name=\"<escaped value>\"".
std::string XmlAttr(std::string_view Name, std::string_view Value);

// The reply document: the declaration, "<jsonrx><newrx>", one row per line of DrugLines
// (each line the comma text of a drug's name=value list), "</newrx></jsonrx>". A row's
// message is ResultList's value under the line's zero-based index; imageid is written
// only when ImageId is above 0. A null DrugLines gives no rows; a null ResultList gives
// empty messages.
std::string BuildNewRxResultXml(const TNameValueList* DrugLines, const TNameValueList* ResultList,
                                int32_t ImageId);

// The to-do document with its 29 attributes in their fixed order; a null list or an
// empty "id" gives the empty document "...<todoapi><todo/></todoapi>".
std::string BuildTodoXml(const TNameValueList* TodoList);

}  // namespace orv
