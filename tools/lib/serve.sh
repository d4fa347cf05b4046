# A local HTTPS update server for the demo and the screenshot: nginx on 127.0.0.1 with a
# throw-away CA, everything inside one folder. Needs: nginx, openssl.
#   serve_start FOLDER     makes FOLDER/{ca.pem,server.pem,nginx.conf,root/}, starts nginx,
#                          sets SERVE_PORT, SERVE_ROOT and SERVE_CA; with SERVE_HTTP2=1 it also
#                          offers HTTP/2 (by ALPN)
#   serve_stop FOLDER

serve_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

serve_start() {
    local dir=$1
    mkdir -p "$dir/root" "$dir/temp"
    dir=$(cd "$dir" && pwd)
    if [ ! -f "$dir/server.pem" ]; then
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
            -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj "/CN=kv demo CA" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
        printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$dir/server.ext"
        openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
            -out "$dir/server.pem" -days 30 -extfile "$dir/server.ext" 2>/dev/null
    fi
    SERVE_PORT=$(serve_free_port)
    local protocols=ssl
    [ "${SERVE_HTTP2:-0}" = 1 ] && protocols="ssl http2"
    cat > "$dir/nginx.conf" <<CONF
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  access_log $dir/access.log;
  default_type application/octet-stream;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  server {
    listen 127.0.0.1:$SERVE_PORT $protocols;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    root $dir/root;
  }
}
CONF
    /usr/sbin/nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" || die "nginx did not start (see $dir/error.log)"
    local i
    for i in $(seq 50); do
        curl -s --cacert "$dir/ca.pem" -o /dev/null "https://127.0.0.1:$SERVE_PORT/" && break
        sleep 0.1
    done
    SERVE_ROOT=$dir/root
    SERVE_CA=$dir/ca.pem
}

serve_stop() {
    local pidfile=$1/nginx.pid
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
}
