/*
 * Appends pairs to a vector and finds them by linear scan, so the earliest of equal names wins.
 */
#include <framework/Props.h>

namespace vesk {

CProps& CProps::add(const String& name, const String& value)
{
    items.emplace_back(name, value);
    return *this;
}

std::optional<String> CProps::get(const String& name) const
{
    for (const Entry& item : items) {
        if (item.first == name) return item.second;
    }
    return std::nullopt;
}

} // namespace vesk
