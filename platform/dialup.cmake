# The dial-up links of Linux, seen through the remote-access service calls.
target_sources(adjust_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/raslinks.cpp)
