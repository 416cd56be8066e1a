#pragma once
// An image as pages hand it to the shell: RGBA pixels, row by row, 4 bytes a pixel. Pages make one
// with the image operations and name it by its resource number in later calls (tray and menu icons).
#include <cstdint>
#include <memory>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::shell {

class App;

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// The image an argument names: the resource number of an image the page made before.
Result<std::shared_ptr<const Image>> image_argument(App& app, const json::Json& value);

}  // namespace zarvel::shell
