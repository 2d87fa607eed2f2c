# One entry per fuzz target: "<name>:<library>" (the library zarno_<library>).
set(ZARNO_FUZZ_TARGETS
  parser:compiler
  semantic:compiler
  lower:compiler
  semver:runtime
  decimal:runtime
  archive:host
  json:runtime
  ir_verify:vm
  bytecode:vm
  package_cache_index:host
  bundle:cli
  url:network_url
  http_response:network_url
  db_env_conf:database_core
  crypto_records:modules_crypto
)
