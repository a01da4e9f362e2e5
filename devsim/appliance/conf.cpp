// devsim.conf and the profiles it starts from: ordered key=value lines.
#include "devsim/appliance/appliance.h"

#include <sstream>
#include <strings.h>

namespace devsim {

// The comparison ignores case, so "Yes" and "YES" count as yes; anything else, including empty
// text, is no.
bool IsYes(const std::string &value) { return strcasecmp(value.c_str(), "yes") == 0; }

bool ApplianceConf::Load(const std::string &path)
{
    std::string text;
    if (!ReadFile(path, &text))
        return false;
    Apply(text);
    return true;
}

// Later lines override earlier ones. Lines without '=' are skipped, and "-KEY" unsets KEY.
void ApplianceConf::Apply(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '-') {
            Unset(line.substr(1));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            Put(line.substr(0, eq), line.substr(eq + 1));
    }
}

// A key keeps the position of its first Put, so Text() writes keys in first-seen order. Putting a
// value clears an earlier unset.
void ApplianceConf::Put(const std::string &key, const std::string &value)
{
    if (!Has(key))
        keys_.push_back(key);
    values_[key] = value;
    unset_.erase(key);
}

void ApplianceConf::Unset(const std::string &key)
{
    Put(key, "");
    unset_.insert(key);
}

std::string ApplianceConf::Val(const std::string &key, const std::string &def) const
{
    return IsSet(key) ? values_.at(key) : def;
}

bool ApplianceConf::On(const std::string &key) const { return IsYes(Val(key, "no")); }

std::string ApplianceConf::Text() const
{
    std::string text = "# devsim appliance; written by devsim create\n";
    for (const std::string &key : keys_)
        text += IsUnset(key) ? "-" + key + "\n" : key + "=" + values_.at(key) + "\n";
    return text;
}

} // namespace devsim
