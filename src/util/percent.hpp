#pragma once

#include <string>
#include <string_view>

// Percent-encoding of URL parts and of application/x-www-form-urlencoded text. Escapes are
// written with upper-case hexadecimal digits; decoding leaves a "%" that is not followed by two
// hexadecimal digits as it stands ("%zz", a "%" at the end), so text that was never encoded
// comes back unchanged.
namespace pelko::percent {

// The characters besides ASCII letters and digits that a URL never needs escaped.
inline constexpr std::string_view UNRESERVED_MARKS = "-._~";

// ASCII letters and digits and the characters of `also_keep` stay; every other byte becomes %XX.
std::string encode(std::string_view text, std::string_view also_keep = {});

// Every valid %XX escape turned back into its byte; "+" stays "+".
std::string decode(std::string_view text);

// The form encoding: ASCII letters, digits and "*-._" stay, the space becomes "+", every other
// byte %XX.
std::string form_encode(std::string_view text);

// The form decoding: "+" is a space, and valid %XX escapes are bytes ("%2B" stays a "+").
std::string form_decode(std::string_view text);

// Whether `text` is a path segment of dots alone ("." or ".." or longer), which a server or proxy
// would read as "this level" or "one level up".
bool dots_only(std::string_view text);
// Such a segment with each dot written "%2E".
std::string encoded_dots(std::string_view text);

}  // namespace pelko::percent
