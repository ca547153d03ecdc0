target_sources(adjust_qt PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ttimer.h
  ${CMAKE_CURRENT_LIST_DIR}/ttimer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timedate.h
  ${CMAKE_CURRENT_LIST_DIR}/timedate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helperwatch.h
  ${CMAKE_CURRENT_LIST_DIR}/helperwatch.cpp
)
# systemd-timedated, the last way of setting the clock, is asked on the system bus.
target_link_libraries(adjust_qt PUBLIC Qt6::DBus)
