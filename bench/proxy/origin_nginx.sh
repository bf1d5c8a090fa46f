# The benchmarks' origin server: nginx serving a folder on loopback. Sourced.
# start_origin_nginx DIR ROOT PORT WORKERS: writes DIR/nginx.conf and starts nginx in
# the background (its pid in origin_nginx_pid), then waits until ROOT/page.html is
# served. HTML goes gzipped (chunked) to clients that ask for it.
start_origin_nginx() {
  local dir=$1 www=$2 port=$3 workers=$4
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
daemon off;
user $(id -un);
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 8192; }
worker_rlimit_nofile 16000;
http {
  include /etc/nginx/mime.types;
  access_log off;
  keepalive_requests 1000000;
  gzip on;
  gzip_min_length 0;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server { listen 127.0.0.1:$port; root $www; }
}
CONF
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null >/dev/null 2>&1 &
  origin_nginx_pid=$!
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/page.html" && return 0
    sleep 0.02
  done
  echo "the origin nginx did not start: $(cat "$dir/error.log")" >&2
  return 1
}
