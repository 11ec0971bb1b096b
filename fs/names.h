// Short names for names that cannot be stored as they are: the one rule the
// tools and the repair share.
//
// The rule: the name's first bytes, cut to leave room within 8 bytes for
// "~N", then "~N", for the lowest N from 1 that no name in `taken` holds
// ("README.md" becomes "README~1", "README~2"...; "~10" leaves 5 bytes of the
// name). Bytes are cut where they fall, as names are compared byte for byte.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

std::string tilde_name(std::string_view base, const std::set<std::string>& taken);

// The names the entries of one host folder take when long names are
// shortened: names[i] itself when it is 8 bytes or shorter, else its
// tilde_name, the long names taken in order (names sorted bytewise), each
// against every short name of the folder and the tilde names given before
// it. So the same folder always gives the same names, whatever is put from it.
std::vector<std::string> shortened_names(const std::vector<std::string>& names);
