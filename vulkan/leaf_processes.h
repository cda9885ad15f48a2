#pragma once
// The one-dispatch plant-process executors: static photosynthesis on `photosynthesis_process.spv` and
// SIF finalisation on `sif_process.spv`. Each uploads its request into buffers of its own, runs one
// dispatch and downloads the result; the scene manager lends only its context and pipelines, so the
// scene need not be built.
#include "module/process_contracts.h"
#include "module/process_energy_sif.h"

namespace vorn::vulkan {

class VulkanSceneManager;

PhotosynthesisStaticResult& execute_photosynthesis_process_static(VulkanSceneManager& scene,
                                                                  PhotosynthesisStaticResult& result,
                                                                  const PhotosynthesisStaticRequest& request);

SifFinalizeResult& finalize_sif_process(VulkanSceneManager& scene, SifFinalizeResult& result,
                                        const SifFinalizeRequest& request);

}  // namespace vorn::vulkan
