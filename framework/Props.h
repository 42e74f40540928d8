#pragma once

#include <framework/String.h>

#include <optional>
#include <utility>
#include <vector>

namespace vesk {

/// An ordered list of named texts, as errors carry them. Names may repeat; order is kept.
class VESK_API CProps {
public:
    /// One property: name, then value.
    using Entry = std::pair<String, String>;

    /// Appends one property and returns the list, so that calls chain.
    CProps& add(const String& name, const String& value);

    /// The value of the first property called `name`; none when no property has that name.
    std::optional<String> get(const String& name) const;
    /// Every property, in the order added.
    const std::vector<Entry>& entries() const noexcept { return items; }
    /// True when the list has no property.
    bool isEmpty() const noexcept { return items.empty(); }
    /// The number of properties.
    std::size_t size() const noexcept { return items.size(); }

private:
    std::vector<Entry> items;
};

} // namespace vesk
