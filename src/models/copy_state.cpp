/*
 * Turns a copy's stage into the text kept in the job store and back; both directions search the
 * same table, so a name that one writes the other can read.
 */
#include "models/copy_state.h"

#include <array>
#include <utility>

namespace zelmora {

namespace {

// Written into the store: these texts must not change.
constexpr std::array<std::pair<CopyStage, const char *>, 6> kNames{{
    {CopyStage::Tried, "tried"},
    {CopyStage::Named, "named"},
    {CopyStage::Taken, "taken"},
    {CopyStage::Printed, "printed"},
    {CopyStage::NotPrinted, "not printed"},
    {CopyStage::ToCancel, "to cancel"},
}};

} // namespace

QString copyStageName(CopyStage stage)
{
    for (const auto &[known, name] : kNames)
        if (known == stage)
            return QString::fromLatin1(name);
    // Reached only by a stage missing from the table.
    return {};
}

bool copyStageFromName(const QString &name, CopyStage &stage)
{
    for (const auto &[known, text] : kNames)
        if (name == QLatin1String(text)) {
            stage = known;
            return true;
        }
    // On an unknown name `stage` keeps the caller's value.
    return false;
}

} // namespace zelmora
