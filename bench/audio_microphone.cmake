if(TARGET OrbaluneAudio)
  orbalune_bench(bench_audio_microphone SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_microphone.cpp
    LIBS orbalune_camera_audio orbalune_virtual_camera_feature)
  add_dependencies(bench_audio_microphone OrbaluneAudio)
  target_compile_definitions(bench_audio_microphone PRIVATE ORBALUNE_AUDIO_PLUGIN="$<TARGET_FILE:OrbaluneAudio>")
  if(COMMAND orbalune_audio_allow_host)
    orbalune_audio_allow_host(bench_audio_microphone)
  endif()
endif()
