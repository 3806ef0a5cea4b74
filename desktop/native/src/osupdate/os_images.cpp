/*
 * Looks up OS images by file extension in a fixed table built into the program. find_os_image does
 * the search, and os_target turns the row it finds into a self-contained record that to_json can
 * write out. An unknown extension gives null from the first and an empty optional from the second.
 */
#include "osupdate/os_images.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "osupdate/ascii.hpp"
#include "osupdate/settings.hpp"

namespace tessarel::osupdate {

namespace {

// Keys must differ by more than case, because the search stops at the first match.
constexpr std::array images{
    OsImage{".tco", "TI-Nspire CX", "TI-NspireCX-4.5.5.79.tco", settings::cx_download, settings::cx_page, 4, 5, 5, 79},
    OsImage{".tcc", "TI-Nspire CX CAS", "TI-NspireCXCAS-4.5.5.79.tcc", settings::cx_cas_download,
            settings::cx_cas_page, 4, 5, 5, 79},
    OsImage{".tco2", "TI-Nspire CX II", "TI-NspireCXII-6.4.0.74.tco2", settings::cx_ii_download,
            settings::cx_ii_page, 6, 4, 0, 74},
    OsImage{".tcc2", "TI-Nspire CX II CAS", "TI-NspireCXIICAS-6.4.0.74.tcc2", settings::cx_ii_cas_download,
            settings::cx_ii_cas_page, 6, 4, 0, 74},
};

}  // namespace

std::span<const OsImage> os_images() { return images; }

const OsImage* find_os_image(std::string_view extension) {
    auto found = std::ranges::find_if(images, [&](const OsImage& image) {
        return equal_ignoring_ascii_case(image.key, extension);
    });
    // The pointer leads into the constant table, so it stays valid for the whole run and must not
    // be freed.
    return found == images.end() ? nullptr : &*found;
}

void to_json(nlohmann::json& json, const OsTarget& target) {
    json = {{"model", target.model}, {"major", target.major}, {"minor", target.minor}, {"patch", target.patch},
            {"build", target.build}, {"file", target.file},   {"page", target.page},   {"force", target.force}};
}

std::optional<OsTarget> os_target(std::string_view extension) {
    const OsImage* image = find_os_image(extension);
    if (image == nullptr) return std::nullopt;
    return OsTarget{
        .model = std::string(image->model),
        .major = image->major,
        .minor = image->minor,
        .patch = image->patch,
        .build = image->build,
        .file = std::string(image->file),
        .page = std::string(image->page_address),
        .force = std::getenv("TESSAREL_FORCE_OS_UPDATE") != nullptr,
    };
}

}  // namespace tessarel::osupdate
