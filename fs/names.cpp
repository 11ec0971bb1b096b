/*
 * Turns a list of names into storable ones at the same indexes, numbering each cut name until it
 * is unused.
 */
#include "fs/names.h"

#include "fs/layout.h"

std::string tilde_name(std::string_view base, const std::set<std::string>& taken) {
    for (long long n = 1;; n++) {
        std::string suffix = "~" + std::to_string(n);
        std::size_t keep = static_cast<std::size_t>(kNameMax) - suffix.size();
        std::string name = std::string(base.substr(0, keep)) + suffix;
        if (taken.count(name) == 0) return name;
    }
}

std::vector<std::string> shortened_names(const std::vector<std::string>& names) {
    std::set<std::string> taken;
    // Fitting names are reserved before any cutting, so with "README.md" listed ahead of
    // "README~1" the long one becomes "README~2".
    for (const std::string& n : names)
        if (n.size() <= static_cast<std::size_t>(kNameMax)) taken.insert(n);
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& n : names) {
        if (n.size() <= static_cast<std::size_t>(kNameMax)) {
            out.push_back(n);
            continue;
        }
        out.push_back(tilde_name(n, taken));
        // Without this, two long names with the same first bytes would come out equal.
        taken.insert(out.back());
    }
    return out;
}
