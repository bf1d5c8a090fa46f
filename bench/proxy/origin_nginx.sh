# The benchmarks' nginx: as the origin serving a folder on loopback, and as a reverse
# proxy in front of it. Sourced. ORIGIN_NGINX_PREFIX: a command nginx is started under
# (taskset -c LIST); NGINX_PROXY_WORKERS: the proxy's worker_processes (default auto).
# start_origin_nginx DIR ROOT PORT WORKERS [TLS_PORT CERT KEY]: writes DIR/nginx.conf
# and starts nginx in the background (its pid in origin_nginx_pid), then waits until
# ROOT/page.html is served. HTML goes gzipped (chunked) to clients that ask for it.
# With TLS_PORT it serves the same over HTTPS there too, with that certificate. With
# ORIGIN_LIMIT_RATE set (nginx's limit_rate, "50m"), /slow/ serves ROOT at that rate per
# download.
start_origin_nginx() {
  local dir=$1 www=$2 port=$3 workers=$4 tls_port=${5:-} cert=${6:-} key=${7:-} tls=""
  mkdir -p "$dir"
  # nginx 1.22 offers TLS 1.3 only when asked, and would make clients retry their key
  # share for P-384.
  if [ -n "$tls_port" ]; then
    tls="server { listen 127.0.0.1:$tls_port ssl; root $www;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_ecdh_curve X25519:prime256v1;
    ssl_certificate $cert; ssl_certificate_key $key; }"
  fi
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
  server { listen 127.0.0.1:$port; root $www;
    location /slow/ { alias $www/; limit_rate ${ORIGIN_LIMIT_RATE:-0}; } }
  $tls
}
CONF
  ${ORIGIN_NGINX_PREFIX:-} /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" \
    </dev/null >/dev/null 2>&1 &
  origin_nginx_pid=$!
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/page.html" && return 0
    sleep 0.02
  done
  echo "the origin nginx did not start: $(cat "$dir/error.log")" >&2
  return 1
}

# start_nginx_proxy DIR PORT ORIGIN_PORT [CERT KEY]: nginx as a reverse proxy on PORT
# (worker_processes auto, an upstream keepalive pool) to the origin on ORIGIN_PORT,
# terminating TLS with that certificate when one is given; its pid in nginx_proxy_pid.
start_nginx_proxy() {
  local dir=$1 port=$2 origin_port=$3 cert=${4:-} key=${5:-} listen="listen 127.0.0.1:$2;"
  if [ -n "$cert" ]; then
    listen="listen 127.0.0.1:$port ssl;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_ecdh_curve X25519:prime256v1;
    ssl_certificate $cert; ssl_certificate_key $key;"
  fi
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
daemon off;
user $(id -un);
worker_processes ${NGINX_PROXY_WORKERS:-auto};
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 8192; }
worker_rlimit_nofile 16000;
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  upstream origin { server 127.0.0.1:$origin_port; keepalive 1024; }
  server {
    $listen
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_buffering off;
    }
  }
}
CONF
  ${ORIGIN_NGINX_PREFIX:-} /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" \
    </dev/null >/dev/null 2>&1 &
  nginx_proxy_pid=$!
}
