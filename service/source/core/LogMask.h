#pragma once
// How patient data and secrets appear in log lines that must not show them whole: health
// numbers, names and the passwords inside URLs. Pure functions; any thread. Text is UTF-8
// and is masked character by character, never cutting a multi-byte character.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// Text with every character but blanks and the separators - / . ( ) replaced by '*',
// except its last KeepDigits ASCII digits: ("1950-07-14", 0) -> "****-**-**".
std::string MaskCharacters(std::string_view Text, size_t KeepDigits = 0);

// A health number with all but its last 3 digits masked (MaskCharacters):
// "9876 543 210" -> "**** *** 210".
std::string MaskHealthNumber(std::string_view Text);

// A name by its initials: each word (a run of characters other than blanks, commas and
// hyphens) becomes its first character and "."; commas and hyphens stay, a run of blanks
// becomes one: "Tremblay,Josée" -> "T.,J.", "Smith-Jones, Mary Ann" -> "S.-J., M. A.".
std::string NameInitials(std::string_view Name);

// Url with the password of its userinfo replaced by "***"
// ("https://user:secret@host/x" -> "https://user:***@host/x"). The authority runs from
// "//" (or the start, without a scheme) to the first '/', '?' or '#'; its userinfo ends at
// the authority's last '@', so an '@' inside the password is masked too. A URL without
// userinfo, without a password or with an empty one is returned as it is.
std::string MaskUrlPassword(std::string_view Url);

// True when Url's userinfo holds the password as MaskUrlPassword writes it ("***").
bool HoldsMaskedUrlPassword(std::string_view Url);

// The same for a list of URLs separated by "," or ";" (a gateway address): each URL
// masked, the separators kept; true when any URL holds the masked password.
std::string MaskUrlListPasswords(std::string_view List);
bool ListHoldsMaskedUrlPassword(std::string_view List);

}  // namespace orv
