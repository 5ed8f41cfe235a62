
    SELECT ST_AsMVT(mvt_data, 'beacons', 4096, 'mvt_geom') AS mvt
    FROM (
        SELECT "ID", "BEACON_NO", "STATUS", "REMARK",
            "ID" AS feature_id,
            ST_AsMVTGeom(
                "GEOMETRY",
                ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857),
                4096,
                16,
                true
            ) AS mvt_geom
        FROM "GIS"."BEACON"
        WHERE 
        "GEOMETRY" && ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857)
        AND ST_Intersects("GEOMETRY", ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857))
        
        ORDER BY ST_Area("GEOMETRY") DESC, ((("ID"::bigint & 4294967295) * 1640531527) & 4294967295), "ID"
        LIMIT 15000
    ) AS mvt_data
    WHERE mvt_data.mvt_geom IS NOT NULL;
    