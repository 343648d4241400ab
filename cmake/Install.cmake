# Install layout: <prefix>/brimlow (launcher), <prefix>/app (programs and
# static/), <prefix>/data (the data directory).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/static/ DESTINATION app/static)
install(DIRECTORY DESTINATION data)
