# The fuzz targets and the libraries each one reads its input with: only the readers' own layers.
# The catalogue walk also takes the component selection and the boxes' texts from the flow.
set(KV_FUZZ_TARGETS offlinearchive catalogue compression builderconfig versionrecord commandline releasestatement delta suffixdelta x86delta
    rolloutstatement keylist statementextension)
set(KV_FUZZ_WALK_LIBS kv_packages kv_flow)
set(KV_FUZZ_LIBS_offlinearchive ${KV_FUZZ_WALK_LIBS})
set(KV_FUZZ_LIBS_catalogue ${KV_FUZZ_WALK_LIBS})
set(KV_FUZZ_LIBS_compression kv_packages)
set(KV_FUZZ_LIBS_builderconfig kv_builder)
set(KV_FUZZ_LIBS_versionrecord kv_install)
set(KV_FUZZ_LIBS_commandline kv_core)
set(KV_FUZZ_LIBS_releasestatement kv_packages)
set(KV_FUZZ_LIBS_delta kv_packages)
set(KV_FUZZ_LIBS_suffixdelta kv_packages)
set(KV_FUZZ_LIBS_x86delta kv_packages)
set(KV_FUZZ_LIBS_rolloutstatement kv_packages)
set(KV_FUZZ_LIBS_keylist kv_packages)
set(KV_FUZZ_LIBS_statementextension kv_packages)
# Targets whose fuzzOne() walks a whole catalogue (targets/cataloguewalk.cpp).
set(KV_FUZZ_WALKING_TARGETS offlinearchive catalogue)
