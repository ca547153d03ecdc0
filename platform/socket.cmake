# The client socket component (Qt layer).
target_sources(adjust_qt PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tclientsocket.cpp)
