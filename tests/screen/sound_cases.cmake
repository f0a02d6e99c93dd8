# Read by CTest after the discovered tests: the screen cases that record sound.
set_tests_properties(ScreenRecording.RecordsTheSystemSoundAlongside PROPERTIES
  FIXTURES_REQUIRED "x_display;sound_server" RESOURCE_LOCK sound_server)
