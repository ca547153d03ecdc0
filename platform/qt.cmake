target_sources(adjust_qt PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ttimer.h
  ${CMAKE_CURRENT_LIST_DIR}/ttimer.cpp
)
