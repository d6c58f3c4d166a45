# The servers of bench/run.sh (sourced): their ports, configurations, start
# and stop. Server ids:
#   hs-epoll, hs-io_uring       hello-server with HELLO_IO_ENGINE set (port 8090, one at a time)
#   bare-epoll, bare-io_uring   the reference servers bench/bare_*.cpp
#   nginx, h2o, lighttpd        the Debian peers, configured below
# Every server gets one worker (process or thread) per server core.

port_of() {
  case $1 in
    hs-*) echo 8090 ;;
    nginx) echo 8091 ;;
    bare-epoll) echo 8092 ;;
    bare-io_uring) echo 8093 ;;
    h2o) echo 8094 ;;
    lighttpd) echo 8095 ;;
  esac
}

# The greeting as a file, for the peers that serve it from disk.
write_docroot() {
  mkdir -p "$TMP/www"
  printf 'hello from GO!!!\n' >"$TMP/www/hello"
  chmod -R a+rX "$TMP/www"
}

write_nginx_conf() { # file workers single(0|1)
  local single=$3
  mkdir -p "$TMP/nginx"
  cat >"$1" <<CONF
worker_processes $2;
worker_rlimit_nofile ${NGINX_NOFILE:-$NOFILE};
pid $TMP/nginx/nginx$single.pid;
error_log $TMP/nginx/error.log warn;
daemon off;
master_process $([ "$single" = 1 ] && echo off || echo on);
user root;
events {
    worker_connections ${NGINX_CONNS:-$((IDLE_CONNS + 1024))};
}
http {
    access_log off;
    server_tokens off;
    # keep-alive with no idle timeout worth the name and no request cap
    keepalive_timeout 3600s;
    keepalive_requests 1000000000;
    client_body_temp_path $TMP/nginx/body;
    proxy_temp_path $TMP/nginx/proxy;
    fastcgi_temp_path $TMP/nginx/fastcgi;
    uwsgi_temp_path $TMP/nginx/uwsgi;
    scgi_temp_path $TMP/nginx/scgi;
    # hello-server says "text/plain; charset=utf-8": say the same
    charset utf-8;
    server {
        listen $HOST:$(port_of nginx) backlog=4096;
        location = /hello {
            default_type text/plain;
            return 200 "hello from GO!!!\n";
        }
        location / { return 404; }
    }
}
CONF
}

# h2o serves /hello from the file (its open-file cache keeps it open).
write_h2o_conf() { # file threads
  mkdir -p "$TMP/h2o"
  cat >"$1" <<CONF
num-threads: $2
max-connections: $((IDLE_CONNS + 1024))
http1-request-timeout: 3600
pid-file: $TMP/h2o/h2o.pid
error-log: $TMP/h2o/error.log
user: root
listen:
  host: $HOST
  port: $(port_of h2o)
hosts:
  default:
    paths:
      /hello:
        file.file: $TMP/www/hello
        file.mime.setdefaulttype: "text/plain; charset=utf-8"
CONF
}

write_lighttpd_conf() { # file workers
  mkdir -p "$TMP/lighttpd"
  cat >"$1" <<CONF
server.document-root = "$TMP/www"
server.bind = "$HOST"
server.port = $(port_of lighttpd)
server.pid-file = "$TMP/lighttpd/lighttpd.pid"
server.errorlog = "$TMP/lighttpd/error.log"
server.modules = ()
server.event-handler = "linux-sysepoll"
server.max-worker = $2
server.max-connections = $((IDLE_CONNS + 1024))
server.max-fds = $((2 * (IDLE_CONNS + 1024) + 64))
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 3600
server.tag = "lighttpd"
mimetype.assign = ("" => "text/plain; charset=utf-8")
CONF
}

declare -A SRV_PID=()  # running servers: id -> pid
# A command that start_server puts before the server's (e.g. one that moves
# it into a cgroup), and nginx's worker_processes where it is not one per
# server core (e.g. auto): both for the quota scenario. nginx's
# worker_connections and worker_rlimit_nofile where they are not the bench's
# own: for the floods.
SRV_WRAP=()
NGINX_WORKERS=
NGINX_CONNS=
NGINX_NOFILE=
declare -A SRV_MODE=() # the mode a bare server runs in ("" or close)

# start_server ID CPUS [close]: starts the server pinned to CPUS and waits
# until it listens. "close" makes a bare server close after its replies.
start_server() {
  local id=$1 cpus=$2 mode=${3:-} port n
  port=$(port_of "$id")
  port_free_or_fail "$port"
  n=$(count_cpus "$cpus")
  # Each server in a session of its own (setsid execs in place, so $! is the
  # server): lighttpd's master ends its workers by signalling its process
  # group, which would otherwise be this script's.
  case $id in
    hs-*)
      HELLO_IO_ENGINE=${id#hs-} setsid "${SRV_WRAP[@]}" taskset -c "$cpus" "$BIN" >>"$TMP/$id.log" 2>&1 & ;;
    bare-epoll)
      setsid "${SRV_WRAP[@]}" taskset -c "$cpus" "$TMP/bare_epoll" "$port" $mode >>"$TMP/$id.log" 2>&1 & ;;
    bare-io_uring)
      setsid "${SRV_WRAP[@]}" taskset -c "$cpus" "$TMP/bare_uring" "$port" $mode >>"$TMP/$id.log" 2>&1 & ;;
    nginx)
      n=${NGINX_WORKERS:-$n}
      write_nginx_conf "$TMP/nginx-$n.conf" "$n" 0
      setsid "${SRV_WRAP[@]}" taskset -c "$cpus" "$NGINX" -p "$TMP/nginx" -c "$TMP/nginx-$n.conf" >>"$TMP/$id.log" 2>&1 & ;;
    h2o)
      write_h2o_conf "$TMP/h2o-$n.conf" "$n"
      setsid "${SRV_WRAP[@]}" taskset -c "$cpus" h2o -c "$TMP/h2o-$n.conf" >>"$TMP/$id.log" 2>&1 & ;;
    lighttpd)
      write_lighttpd_conf "$TMP/lighttpd-$n.conf" "$n"
      setsid "${SRV_WRAP[@]}" taskset -c "$cpus" lighttpd -D -f "$TMP/lighttpd-$n.conf" >>"$TMP/$id.log" 2>&1 & ;;
    *) fail "unknown server $id" ;;
  esac
  local pid=$!
  PIDS+=("$pid")
  SRV_PID[$id]=$pid
  SRV_MODE[$id]=$mode
  wait_port "$port" 10 || fail "$id did not listen on $port: $(tail -3 "$TMP/$id.log")"
  sleep 0.2 # workers forked
}

stop_server() {
  local id=$1
  [ -n "${SRV_PID[$id]:-}" ] || return 0
  stop_pid "${SRV_PID[$id]}"
  unset 'SRV_PID[$id]' 'SRV_MODE[$id]'
}
stop_all_servers() { local id; for id in "${!SRV_PID[@]}"; do stop_server "$id"; done; }

# ensure_server ID CPUS [close]: the server runs, on these cores, in this
# mode. The hello-server engines share port 8090, so starting one stops the other.
ensure_server() {
  local id=$1 cpus=$2 mode=${3:-} other
  if [ -n "${SRV_PID[$id]:-}" ] && [ "${SRV_MODE[$id]}" = "$mode" ] && [ "${SRV_CPUS[$id]:-}" = "$cpus" ]; then return 0; fi
  stop_server "$id"
  if [[ $id == hs-* ]]; then for other in "${!SRV_PID[@]}"; do [[ $other == hs-* ]] && stop_server "$other"; done; fi
  start_server "$id" "$cpus" "$mode"
  SRV_CPUS[$id]=$cpus
  warm_up "$id" "$mode"
  meta "workers.${SPLIT_NAME:-}.$id" "$(describe_server "$id")"
}
declare -A SRV_CPUS=()

# A short request stream, which also checks that the server answers /hello
# with status 200 and the exact greeting (one request when it closes after each).
warm_up() { # id [close]
  local n=$WARMUP_REQUESTS
  [ -z "${2:-}" ] || n=1
  timeout 60 taskset -c "$LOAD_CPUS" "$TMP/client" stream $HOST "$(port_of "$1")" "$n" $((n > 1 ? n : 0)) 16 >/dev/null ||
    fail "$1 does not answer /hello correctly"
}

# What one server was, for the report: its threads or worker processes.
describe_server() { # id
  local pid=${SRV_PID[$1]} n
  case $1 in
    hs-* | bare-*) n=$(awk '/^Threads:/{print $2}' "/proc/$pid/status"); echo "$n threads" ;;
    h2o) n=$(awk '/^Threads:/{print $2}' "/proc/$pid/status"); echo "$n threads" ;;
    *) n=$(pgrep -P "$pid" | wc -l); echo "1 + $n processes" ;;
  esac
}

# The hello-server engines this binary has. HELLO_IO_ENGINE is a test-only
# switch that a binary may not know; an io_uring engine shows as an io_uring
# instance among the process's descriptors.
detect_engines() {
  local e id
  HS_IDS=()
  for e in $ENGINES; do
    id=hs-$e
    start_server "$id" "${CPU_LIST[0]}"
    if [ "$e" = io_uring ] && ! has_io_uring "${SRV_PID[$id]}"; then
      meta "note.$id" "not run: with HELLO_IO_ENGINE=io_uring the binary holds no io_uring instance, so it has only the epoll engine"
      log "hello-server has no io_uring engine: its column is left out"
    elif [ "$e" = epoll ] && has_io_uring "${SRV_PID[$id]}"; then
      meta "note.$id" "HELLO_IO_ENGINE=epoll still left an io_uring instance: the switch may be ignored"
      HS_IDS+=("$id")
    else
      HS_IDS+=("$id")
    fi
    stop_server "$id"
  done
  [ ${#HS_IDS[@]} -gt 0 ] || fail "no hello-server engine to measure (ENGINES=$ENGINES)"
}
