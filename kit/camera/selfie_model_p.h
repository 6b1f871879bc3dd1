#pragma once

#include <cstddef>

namespace tamsel {

// The selfie-segmentation model as ONNX, converted from MediaPipe's TFLite file at build time
// (kit/camera/model/tflite_to_onnx.py) and compiled into the library.
extern const unsigned char selfieSegmentationModel[];
extern const std::size_t selfieSegmentationModelSize;

} // namespace tamsel
