#pragma once
// The calendar file: the front end's iCalendar text written to "zarvel-<safe name>.ics" in a private
// per-user folder and handed to the user's calendar program.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::oauth {

namespace fs = std::filesystem;

// Keeps the ASCII letters, digits, '-' and '_' of the name, at most 80 of them; "event" when none.
std::string ics_safe_name(std::string_view name);

// The private folder for calendar files: "zarvel-calendar" in the per-user runtime folder, else
// "calendar" in the data folder. Created 0700 on use.
Result<fs::path> calendar_folder();

// zarvel_open_ics: writes the bytes of content (nothing added or converted) to the file in folder and
// asks open_path to open it. Errors: "Could not write the calendar file: …",
// "Could not open your calendar app: …".
Status open_ics(std::string_view content, std::string_view name, const fs::path& folder,
                const std::function<Status(const fs::path&)>& open_path);

}  // namespace zarvel::oauth
