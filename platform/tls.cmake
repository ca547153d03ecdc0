# The client socket component with TLS, over the plain one (OpenSSL).
target_sources(adjust_qt PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tlsclientsocket.h
  ${CMAKE_CURRENT_LIST_DIR}/tlsclientsocket.cpp
)
target_link_libraries(adjust_qt PRIVATE OpenSSL::SSL OpenSSL::Crypto)
